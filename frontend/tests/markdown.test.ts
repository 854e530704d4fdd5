import { describe, expect, it } from 'vitest';
import { renderMarkdown } from '../src/lib/markdown';

/** Parses the output the way the page shows it, so attribute break-outs become visible. */
function dom(md: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = renderMarkdown(md);
  return div;
}

describe('renderMarkdown', () => {
  it('renders the empty text as a muted notice', () => {
    expect(renderMarkdown('')).toContain('Kein Text vorhanden.');
  });

  it('builds headings, lists, gaps and paragraphs', () => {
    const html = renderMarkdown('# Titel\n## Unter\n### Klein\n- eins\n* zwei\n\nText');
    expect(html).toBe(
      '<h1>Titel</h1><h2>Unter</h2><h3>Klein</h3><ul><li>eins</li><li>zwei</li></ul><div class="md-gap"></div><p>Text</p>',
    );
  });

  it('applies the inline rules with shortest matches', () => {
    expect(renderMarkdown('**fett** und __auch__ *kursiv* _so_ `code`')).toBe(
      '<p><strong>fett</strong> und <strong>auch</strong> <em>kursiv</em> <em>so</em> <code>code</code></p>',
    );
    expect(renderMarkdown('**a** b **c**')).toBe('<p><strong>a</strong> b <strong>c</strong></p>');
  });

  it('escapes markup in the text', () => {
    const el = dom('<img src=x onerror=alert(1)> & "q"');
    expect(el.querySelector('img')).toBeNull();
    expect(el.textContent).toBe('<img src=x onerror=alert(1)> & "q"');
  });

  it('links web addresses into a new window without referrer and opener', () => {
    const a = dom('[Archiv](https://example.org/a?b=1&c=2)').querySelector('a')!;
    expect(a.getAttribute('href')).toBe('https://example.org/a?b=1&c=2');
    expect(a.target).toBe('_blank');
    expect(a.rel).toBe('noopener noreferrer');
    expect(a.textContent).toBe('Archiv');
    expect(a.querySelector('svg')).not.toBeNull();
  });

  it.each([
    'javascript:alert(1)',
    'JaVaScRiPt:alert(1)',
    ' javascript:alert(1)',
    'java\tscript:alert(1)',
    'data:text/html,<script>alert(1)</script>',
    'vbscript:msgbox(1)',
    'file:///etc/passwd',
  ])('a hostile target %j keeps only the label', (target) => {
    const el = dom(`[klick](${target})`);
    expect(el.querySelector('a')).toBeNull();
    expect(el.textContent).toContain('klick');
  });

  it('keeps a quote in the target inside the attribute', () => {
    for (const md of ['[x](https://e.org/"onmouseover="alert(1))', "[x](https://e.org/'onmouseover='alert(1))"]) {
      const a = dom(md).querySelector('a')!;
      expect(a.getAttribute('onmouseover'), md).toBeNull();
      expect(a.attributes.length, md).toBe(3);
    }
    // with a blank the target is no address at all
    expect(dom('[x](https://e.org/" onmouseover="alert(1))').querySelector('a')).toBeNull();
  });

  it.each([
    ['/hist-proxy/?url=http://evil.test/'],
    ['//127.0.0.1:41234/x'],
    ['/\\127.0.0.1:41234/x'],
    ['#top'],
    ['ht-tp://evil.test/'],
    ['http://localhost:3000/'],
  ])('links no target %j that leads into the app or hides its host', (target) => {
    const el = dom(`[Befliegungsdaten](${target})`);
    expect(el.querySelector('a')).toBeNull();
    expect(el.textContent).toBe('Befliegungsdaten');
  });

  it('links mail and phone addresses', () => {
    expect(dom('[Amt](mailto:amt@stadt.de)').querySelector('a')!.getAttribute('href')).toBe('mailto:amt@stadt.de');
    expect(dom('[Wache](tel:+49123)').querySelector('a')!.getAttribute('href')).toBe('tel:+49123');
  });
});
