// Typed face of the shared program launcher (tests/support/program.mjs).
// @ts-expect-error plain JavaScript module
import * as launcher from '../../tests/support/program.mjs';

export interface Program {
  url: string;
  origin: string;
  token: string;
  dataDir: string;
  output: string[];
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  stop(): Promise<void>;
}

export interface Folders {
  dataDir: string;
  configDir: string;
  cleanup(): Promise<void>;
}

export const programPath: () => string | null = launcher.programPath;
export const makeFolders: () => Promise<Folders> = launcher.makeFolders;
export const startProgram: (folders: Folders, fakeBase: string) => Promise<Program> = launcher.startProgram;
