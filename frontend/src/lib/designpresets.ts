// The design tab's choices: presets, fonts, sizes and the window size at start.
import { DEFAULT_DESIGN, type DesignSettings } from './design';

export interface DesignPreset {
  id: string;
  name: string;
  subtitle: string;
  mark: string;
  colors: Pick<DesignSettings, 'colorBgMain' | 'colorBgInput' | 'colorPrimary' | 'colorPrimaryHover' | 'colorTextMain' | 'colorTextMuted'>;
}

const preset = (id: string, name: string, subtitle: string, mark: string, c: string[]): DesignPreset => ({
  id,
  name,
  subtitle,
  mark,
  colors: { colorBgMain: c[0], colorBgInput: c[1], colorPrimary: c[2], colorPrimaryHover: c[3], colorTextMain: c[4], colorTextMuted: c[5] },
});

export const DESIGN_PRESETS: readonly DesignPreset[] = [
  preset('amber-copper', 'Amber & Copper', 'Warmer Kupfer-Bernstein Akzent', '🟠', ['#08080a', '#17171c', '#d97706', '#fbbf24', '#f4f4f5', '#a1a1aa']),
  preset('midnight-cobalt', 'Midnight Cobalt', 'Kühles Blau, technisch & modern', '🔵', ['#06060f', '#111127', '#3b82f6', '#60a5fa', '#f0f4ff', '#94a3b8']),
  preset('forest-jade', 'Forest Jade', 'Natürliches Grün, ruhig & fokussiert', '🟢', ['#060a08', '#0d1f15', '#10b981', '#34d399', '#ecfdf5', '#94a3b8']),
  preset('high-contrast', 'Barrierefrei (Kontrast)', 'Maximaler Kontrast (BFSG-konform)', '♿', ['#000000', '#121212', '#ffffff', '#ffff00', '#ffffff', '#f4f4f5']),
];

export const FONT_OPTIONS = [
  { label: 'Outfit (Standard)', value: "'Outfit', sans-serif" },
  { label: 'Inter', value: "'Inter', sans-serif" },
  { label: 'System Standard', value: "system-ui, -apple-system, 'Segoe UI', sans-serif" },
  { label: 'Roboto', value: "'Roboto', sans-serif" },
  { label: 'Courier New', value: "'Courier New', monospace" },
] as const;

export const MONO_OPTIONS = [
  { label: 'Roboto Mono (Standard)', value: "'Roboto Mono', monospace" },
  { label: 'Courier New', value: "'Courier New', monospace" },
  { label: 'System Monospace', value: 'monospace' },
] as const;

export const SIZE_OPTIONS = [
  { label: 'Klein (13px)', value: '13px' },
  { label: 'Kompakt (14px)', value: '14px' },
  { label: 'Normal (16px)', value: '16px' },
  { label: 'Groß (18px)', value: '18px' },
  { label: 'Sehr groß (20px)', value: '20px' },
] as const;

export const WINDOW_SIZES = [
  { label: 'Kompakt (1024x768)', value: 'default' },
  { label: 'Groß (1440x900)', value: 'large' },
  { label: 'Vollbild (Maximiert)', value: 'fullscreen' },
] as const;

export const COLOR_FIELDS = [
  { label: 'Akzentfarbe', key: 'colorPrimary' },
  { label: 'Akzent-Hover', key: 'colorPrimaryHover' },
  { label: 'Hintergrund', key: 'colorBgMain' },
  { label: 'Eingabefelder', key: 'colorBgInput' },
  { label: 'Textfarbe', key: 'colorTextMain' },
  { label: 'Gedämpfter Text', key: 'colorTextMuted' },
] as const;

/** A preset sets its six colours; fonts, size and radius stay. An unknown id changes nothing. */
export function withPreset(d: DesignSettings, id: string): DesignSettings {
  const p = DESIGN_PRESETS.find((x) => x.id === id);
  return p ? { ...d, ...p.colors, presetId: p.id } : d;
}

/** Any single change makes the design custom. */
export function withChange<K extends keyof DesignSettings>(d: DesignSettings, key: K, value: DesignSettings[K]): DesignSettings {
  return { ...d, [key]: value, presetId: 'custom' };
}

export const resetDesign = (): DesignSettings => ({ ...DEFAULT_DESIGN });
