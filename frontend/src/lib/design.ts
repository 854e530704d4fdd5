// The stored design and the CSS variables it drives on the page root.

export interface DesignSettings {
  presetId: string;
  fontFamily: string;
  fontMono: string;
  fontSize: string;
  colorPrimary: string;
  colorPrimaryHover: string;
  colorBgMain: string;
  colorBgInput: string;
  colorTextMain: string;
  colorTextMuted: string;
  borderRadius: number;
}

export const DESIGN_KEY = 'brackwin-custom-design';

export const DEFAULT_DESIGN: Readonly<DesignSettings> = {
  presetId: 'amber-copper',
  fontFamily: "'Outfit', sans-serif",
  fontMono: "'Roboto Mono', monospace",
  fontSize: '16px',
  colorPrimary: '#d97706',
  colorPrimaryHover: '#fbbf24',
  colorBgMain: '#08080a',
  colorBgInput: '#17171c',
  colorTextMain: '#f4f4f5',
  colorTextMuted: '#a1a1aa',
  borderRadius: 12,
};

/** Stored keys win over the defaults; anything unreadable gives the defaults. */
export function mergeDesign(stored: string | null): DesignSettings {
  if (!stored) return { ...DEFAULT_DESIGN };
  try {
    const parsed: unknown = JSON.parse(stored);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return { ...DEFAULT_DESIGN, ...(parsed as object) };
  } catch {
    // fall through to the defaults
  }
  return { ...DEFAULT_DESIGN };
}

/** "#rrggbb" → channels; a pair that is not hexadecimal counts as 0. */
export function parseColor(color: string): [number, number, number] {
  const hex = String(color ?? '').replace(/^#/, '');
  const channel = (i: number) => {
    const pair = hex.slice(i, i + 2);
    return /^[0-9a-fA-F]{2}$/.test(pair) ? parseInt(pair, 16) : 0;
  };
  return [channel(0), channel(2), channel(4)];
}

const lift = ([r, g, b]: [number, number, number]): [number, number, number] => [
  Math.min(255, r + 10),
  Math.min(255, g + 10),
  Math.min(255, b + 12),
];
const rgba = ([r, g, b]: [number, number, number], a: number) => `rgba(${r}, ${g}, ${b}, ${a})`;

export function designVariables(d: DesignSettings): Record<string, string> {
  const primary = parseColor(d.colorPrimary);
  return {
    '--color-bg-main': d.colorBgMain,
    '--color-bg-panel': rgba(lift(parseColor(d.colorBgMain)), 0.85),
    '--color-bg-input': d.colorBgInput,
    '--color-bg-input-hover': rgba(lift(parseColor(d.colorBgInput)), 0.9),
    '--color-primary': d.colorPrimary,
    '--color-primary-hover': d.colorPrimaryHover,
    '--color-primary-glow': rgba(primary, 0.15),
    '--primary-r': String(primary[0]),
    '--primary-g': String(primary[1]),
    '--primary-b': String(primary[2]),
    '--color-text-main': d.colorTextMain,
    '--color-text-muted': d.colorTextMuted,
    '--border-color': rgba(parseColor(d.colorTextMain), 0.15),
    '--font-family': d.fontFamily,
    '--font-mono': d.fontMono,
    '--border-radius': `${d.borderRadius}px`,
  };
}

export function applyDesign(d: DesignSettings, root: HTMLElement = document.documentElement): void {
  for (const [name, value] of Object.entries(designVariables(d))) root.style.setProperty(name, value);
  root.style.fontSize = d.fontSize;
}

export function loadDesign(): DesignSettings {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(DESIGN_KEY);
  } catch {
    // storage unavailable: defaults
  }
  return mergeDesign(stored);
}

export function storeDesign(d: DesignSettings): void {
  try {
    localStorage.setItem(DESIGN_KEY, JSON.stringify(d));
  } catch {
    // a full or blocked storage is not worth a message
  }
}
