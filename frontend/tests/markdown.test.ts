import { describe, expect, it } from 'vitest';
import { isSafeLinkTarget, renderMarkdown } from '../src/lib/markdown';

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
    const el = dom('[x](https://e.org/" onmouseover="alert(1))');
    const a = el.querySelector('a')!;
    expect(a.getAttribute('onmouseover')).toBeNull();
    expect(a.attributes.length).toBe(3);
    const el2 = dom("[x](https://e.org/' onmouseover='alert(1))");
    expect(el2.querySelector('a')!.getAttribute('onmouseover')).toBeNull();
  });

  it('judges link targets', () => {
    for (const ok of ['/media/1.jpg', '#top', './a', '../b', 'http://x', 'HTTPS://x', 'mailto:a@b.de', 'ht-tp://x']) {
      expect(isSafeLinkTarget(ok), ok).toBe(true);
    }
    for (const bad of ['javascript:x', 'tel:123', 'x', 'ftp://x', '\u0001javascript:x'.slice(1)]) {
      expect(isSafeLinkTarget(bad), bad).toBe(false);
    }
  });
});
