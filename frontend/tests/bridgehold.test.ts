// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { call, holdCalls, releaseCalls } from '../src/lib/bridge';

const sent: string[] = [];
const answer = (result: unknown) =>
  new Response(JSON.stringify({ result }), { status: 200, headers: { 'Content-Type': 'application/json' } });

// A list of some megabytes, with text beyond ASCII.
const bigList = Array.from({ length: 40_000 }, (_, i) => ({ id: i, codename: `Zeche Grüße ${i} – Förderturm` }));
const large = (body: object) => {
  const text = JSON.stringify(body);
  return new Response(text, {
    status: 200,
    headers: { 'Content-Type': 'application/json', 'Content-Length': String(new TextEncoder().encode(text).length) },
  });
};

vi.stubGlobal('fetch', async (_path: string, init: RequestInit) => {
  const { method } = JSON.parse(String(init.body));
  if (method === 'LargeList') return large({ result: bigList });
  if (method === 'LargeFailure') return large({ error: 'Fehler nach viel Text', padding: 'ä'.repeat(1_000_000) });
  sent.push(method);
  return answer(method === 'UnlockApp' ? true : `${method}-Antwort`);
});

afterEach(() => {
  releaseCalls();
  sent.length = 0;
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('calls held behind the lock screen', () => {
  it('sends only the lock screen’s calls until released, then the held ones in their order', async () => {
    holdCalls();
    const tours = call('GetAllTours');
    const table = call('GetSpotTable');
    expect(await call('IsAppLocked')).toBe('IsAppLocked-Antwort');
    expect(await call('UnlockApp', 'pw')).toBe(true);
    await tick();
    expect(sent).toEqual(['IsAppLocked', 'UnlockApp']);

    releaseCalls();
    await expect(tours).resolves.toBe('GetAllTours-Antwort');
    await expect(table).resolves.toBe('GetSpotTable-Antwort');
    expect(sent).toEqual(['IsAppLocked', 'UnlockApp', 'GetAllTours', 'GetSpotTable']);
    expect(await call('GetAppVersion')).toBe('GetAppVersion-Antwort');
  });

  it('holding twice needs one release; without a hold calls go straight out', async () => {
    holdCalls();
    holdCalls();
    const held = call('GetAllTours');
    await tick();
    expect(sent).toEqual([]);
    releaseCalls();
    await held;
    releaseCalls();
    await call('GetAppVersion');
    expect(sent).toEqual(['GetAllTours', 'GetAppVersion']);
  });
});

describe('answers of several megabytes', () => {
  it('arrive as whole as small ones, errors too', async () => {
    const blob = vi.spyOn(Response.prototype, 'blob');  // the way large ones take
    expect(await call('LargeList')).toEqual(bigList);
    await expect(call('LargeFailure')).rejects.toThrow('Fehler nach viel Text');
    expect(blob).toHaveBeenCalledTimes(2);
    blob.mockRestore();
  });
});
