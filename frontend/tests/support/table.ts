import { tableOf } from '../../src/lib/spottable';
import type { Spot } from '../../src/lib/types';

/** The catalogue as the program sends it, also when the answer is still to come. */
export const answerTable = (list: Spot[] | null | Promise<Spot[] | null>) => Promise.resolve(list).then(tableOf);
