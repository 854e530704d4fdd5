// Typed face of the shared fake map services (tests/support/fakes.mjs).
// @ts-expect-error plain JavaScript module
import { startFakes as start } from '../../tests/support/fakes.mjs';

export interface FakeServices {
  base: string;
  requests: string[];
  /** tileDelayMs: base-map tiles answer this much later; oneTile: all are one picture drawn once */
  options: { tileDelayMs: number; oneTile: boolean };
  close(): Promise<void>;
}

export const startFakes: () => Promise<FakeServices> = start;
