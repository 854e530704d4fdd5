import { describe, expect, it } from 'vitest';
import { qrShape } from '../src/lib/qr';

describe('qrShape', () => {
  it('draws a version-sized grid with the three finder patterns', () => {
    const { size, path } = qrShape('http://192.168.1.20:9876');
    expect((size - 17) % 4).toBe(0);
    // Top-left corner of each finder pattern is dark, the module inside its ring is light.
    for (const [c, r] of [[0, 0], [size - 7, 0], [0, size - 7]]) {
      expect(path).toContain(`M${c} ${r}h1v1h-1z`);
      expect(path).not.toContain(`M${c + 1} ${r + 1}h1v1h-1z`);
    }
  });
});
