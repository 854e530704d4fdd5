// The small Markdown renderer for notes, history and log texts. Everything is escaped
// first; the only markup produced is the fixed set of tags below, and links only to
// outside addresses that pass the page's one link check.

import { safeExternalUrl } from './external';

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const EXTERNAL_ICON =
  '<svg class="md-ext" viewBox="0 0 24 24" width="12" height="12" aria-hidden="true"><path d="M14 3h7v7M21 3l-9 9M19 14v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h5" fill="none" stroke="currentColor" stroke-width="2"/></svg>';

/** Inline rules on already escaped text. */
function inline(text: string): string {
  let out = text;
  out = out.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
  out = out.replace(/__(.+?)__/g, '<strong>$1</strong>');
  out = out.replace(/\*(.+?)\*/g, '<em>$1</em>');
  out = out.replace(/_(.+?)_/g, '<em>$1</em>');
  out = out.replace(/\[([^\]]+?)\]\(([^)]+?)\)/g, (_m, label: string, target: string) => {
    // The target is escaped text: undo the entities to judge it; the attribute gets the parsed address, escaped again.
    const raw = target.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
    const url = safeExternalUrl(raw);
    if (!url) return label;
    const href = escapeHtml(url).replace(/'/g, '&#39;');
    return `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}${EXTERNAL_ICON}</a>`;
  });
  out = out.replace(/`(.+?)`/g, '<code>$1</code>');
  return out;
}

export function renderMarkdown(text: string | null | undefined): string {
  if (typeof text !== 'string' || !text) return '<p class="md-empty">Kein Text vorhanden.</p>';
  const lines = escapeHtml(text).split(/\r?\n/);
  const html: string[] = [];
  let inList = false;
  for (const rawLine of lines) {
    const line = rawLine.trim();
    const item = /^[-*]\s+(.+)$/.exec(line);
    if (item) {
      if (!inList) {
        html.push('<ul>');
        inList = true;
      }
      html.push(`<li>${inline(item[1])}</li>`);
      continue;
    }
    if (inList) {
      html.push('</ul>');
      inList = false;
    }
    if (line.startsWith('### ')) html.push(`<h3>${inline(line.slice(4))}</h3>`);
    else if (line.startsWith('## ')) html.push(`<h2>${inline(line.slice(3))}</h2>`);
    else if (line.startsWith('# ')) html.push(`<h1>${inline(line.slice(2))}</h1>`);
    else if (line === '') html.push('<div class="md-gap"></div>');
    else html.push(`<p>${inline(line)}</p>`);
  }
  if (inList) html.push('</ul>');
  return html.join('');
}
