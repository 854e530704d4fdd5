// Every face the design tab offers, packaged with the page so that choosing one works offline.
import '@fontsource/outfit/latin-300.css';
import '@fontsource/outfit/latin-400.css';
import '@fontsource/outfit/latin-500.css';
import '@fontsource/outfit/latin-600.css';
import '@fontsource/outfit/latin-700.css';
import '@fontsource/outfit/latin-ext-400.css';
import '@fontsource/roboto-mono/latin-400.css';
import '@fontsource/roboto-mono/latin-500.css';
import '@fontsource/roboto-mono/latin-700.css';
import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-700.css';
import '@fontsource/inter/latin-ext-400.css';
import '@fontsource/roboto/latin-400.css';
import '@fontsource/roboto/latin-500.css';
import '@fontsource/roboto/latin-700.css';
import '@fontsource/roboto/latin-ext-400.css';
import '../assets/courier.css';

const firstFamily = (list: string) => list.split(',')[0].trim().replace(/^['"]|['"]$/g, '');

/**
 * Loads every face of the design's text and mono families and the emoji face ahead of their
 * first use. Called while the lock screen waits for the password: a face loaded late, in the
 * first frames after unlocking, lays out the whole page again each time.
 */
export function preloadFaces(): Promise<unknown> {
  if (typeof document.fonts?.[Symbol.iterator] !== 'function') return Promise.resolve();
  const root = getComputedStyle(document.documentElement);
  const families = new Set(
    [root.getPropertyValue('--font-family'), root.getPropertyValue('--font-mono'), 'Quorvel Emoji'].map(firstFamily),
  );
  const faces = [...document.fonts].filter((f) => families.has(firstFamily(f.family)) && f.status === 'unloaded');
  return Promise.allSettled(faces.map((f) => f.load()));
}
