import { describe, expect, it } from 'vitest';
import { DEFAULT_DESIGN, applyDesign, designVariables, mergeDesign, parseColor } from '../src/lib/design';

describe('design', () => {
  it('merges a stored design over the defaults and falls back on bad JSON', () => {
    expect(mergeDesign('{"colorPrimary":"#00ff00"}')).toEqual({ ...DEFAULT_DESIGN, colorPrimary: '#00ff00' });
    expect(mergeDesign('{kaputt')).toEqual(DEFAULT_DESIGN);
    expect(mergeDesign('"text"')).toEqual(DEFAULT_DESIGN);
    expect(mergeDesign(null)).toEqual(DEFAULT_DESIGN);
  });

  it('reads colours with non-hex pairs as 0', () => {
    expect(parseColor('#d97706')).toEqual([217, 119, 6]);
    expect(parseColor('#zz1g80')).toEqual([0, 0, 128]);
    expect(parseColor('#fff')).toEqual([255, 0, 0]);
  });

  it('derives the panel colours with the lift capped at 255', () => {
    const v = designVariables({ ...DEFAULT_DESIGN, colorBgMain: '#08080a', colorBgInput: '#fafaf8' });
    expect(v['--color-bg-panel']).toBe('rgba(18, 18, 22, 0.85)');
    expect(v['--color-bg-input-hover']).toBe('rgba(255, 255, 255, 0.9)');
    expect(v['--color-primary-glow']).toBe('rgba(217, 119, 6, 0.15)');
    expect([v['--primary-r'], v['--primary-g'], v['--primary-b']]).toEqual(['217', '119', '6']);
    expect(v['--border-color']).toBe('rgba(244, 244, 245, 0.15)');
    expect(v['--border-radius']).toBe('12px');
  });

  it('applies the variables and the base size on the root', () => {
    const root = document.createElement('div');
    applyDesign({ ...DEFAULT_DESIGN, fontSize: '18px' }, root);
    expect(root.style.getPropertyValue('--color-primary')).toBe('#d97706');
    expect(root.style.fontSize).toBe('18px');
  });
});
