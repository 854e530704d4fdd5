import { afterEach, describe, expect, it, vi } from 'vitest';
import { openExternal, safeExternalUrl } from '../src/lib/external';
import { toastStore } from '../src/lib/toasts.svelte';

const PAGE = '127.0.0.1:41234';

describe('link check', () => {
  // [target, address opened or null]
  it.each([
    ['https://example.org/a?b=1&c=2', 'https://example.org/a?b=1&c=2'],
    ['  HTTP://Example.org  ', 'http://example.org/'],
    ['https://example.org:41234/akte', 'https://example.org:41234/akte'],
    ['https://127.0.0.1.example.org/', 'https://127.0.0.1.example.org/'],
    ['mailto:archiv@stadt.de?subject=Akte 4', 'mailto:archiv@stadt.de?subject=Akte%204'],
    ['tel:+49 123 456789', 'tel:+49 123 456789'],
    // relative, protocol-relative and backslash forms lead to the app or another host
    ['/hist-proxy/?url=http://evil.test/', null],
    ['/tiles/0/0/0.png', null],
    ['#top', null],
    ['./a', null],
    ['../b', null],
    ['media/1/a.jpg', null],
    ['//127.0.0.1:41234/hist-proxy/', null],
    ['//evil.test/', null],
    ['/\\127.0.0.1:41234/x', null],
    ['\\\\evil.test/x', null],
    ['http:\\\\evil.test/', null],
    ['http:/\\evil.test/', null],
    ['http:/evil.test/', null],
    ['http:///evil.test/', null],
    // schemes hidden by dashes, blanks and control characters
    ['ht-tp://evil.test/', null],
    ['ht\ttp://evil.test/', null],
    ['\u0001https://evil.test/', null],
    ['https://evil.test/\nx', null],
    ['https://ex ample.org/', null],
    ['java\tscript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['vbscript:msgbox(1)', null],
    ['file:///etc/passwd', null],
    ['ftp://example.org/', null],
    ['blob:https://example.org/1', null],
    ['tel:123\t456', null],
    ['mailto:a@b.de\r\nbcc:c@d.de', null],
    // the app's own origin in any spelling, and every other loopback address
    ['http://127.0.0.1:41234/', null],
    ['HTTP://LOCALHOST:41234/hist-proxy/?url=x', null],
    ['http://app.localhost:41234/', null],
    ['http://2130706433:41234/', null],
    ['http://0x7f.1:41234/', null],
    ['http://[::1]:41234/', null],
    ['http://[::ffff:127.0.0.1]:41234/', null],
    ['http://0.0.0.0:41234/', null],
    ['http://127.0.0.2:41234/', null],
    ['http://127.0.0.1:8080/', null],
    // a user part makes the host hard to read
    ['https://127.0.0.1:41234@evil.test/', null],
    ['https://user:pw@example.org/', null],
    ['', null],
    ['   ', null],
  ])('%j → %j', (target, expected) => {
    expect(safeExternalUrl(target, PAGE)).toBe(expected);
  });

  it('refuses the page host also when it is a name, and values that are not text', () => {
    expect(safeExternalUrl('http://Quorvel.test:8080/x', 'quorvel.test:8080')).toBeNull();
    expect(safeExternalUrl('http://quorvel.test/x', 'quorvel.test:8080')).toBe('http://quorvel.test/x');
    expect(safeExternalUrl(42, PAGE)).toBeNull();
    expect(safeExternalUrl(null, PAGE)).toBeNull();
  });
});

describe('openExternal', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    toastStore.dismissAll();
  });

  it('opens an outside address in a new context without opener and referrer', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    openExternal('https://www.tim-online.nrw.de/tim-online2/?center=51.4;6.9');
    expect(open).toHaveBeenCalledWith('https://www.tim-online.nrw.de/tim-online2/?center=51.4;6.9', '_blank', 'noopener,noreferrer');
    expect(toastStore.toasts).toHaveLength(0);
  });

  it('refuses anything else with a notice and opens nothing', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    openExternal('//127.0.0.1:41234/hist-proxy/');
    openExternal(`http://${location.host}/`);
    expect(open).not.toHaveBeenCalled();
    expect(toastStore.toasts.map((t) => t.message)).toEqual(['Link wurde nicht geöffnet.', 'Link wurde nicht geöffnet.']);
  });
});
