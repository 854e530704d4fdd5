import { call } from './bridge';

let cached: Promise<string> | null = null;

/** "v1.3.2 Stable", or "dev" for an empty answer or a failed read (asked once per page life). */
export function versionLabel(): Promise<string> {
  cached ??= call<string>('GetAppVersion')
    .then((v) => (v ? String(v) : 'dev'))
    .catch((err) => {
      console.error('[version] read failed', err);
      return 'dev';
    })
    .then((v) => (v === 'dev' ? 'dev' : `v${v} Stable`));
  return cached;
}
