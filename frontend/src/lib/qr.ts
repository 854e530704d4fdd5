// A QR code as one SVG path over a grid of modules, drawn by the page itself (no markup
// from a library, nothing fetched).
import qrcode from 'qrcode-generator';

export interface QrShape {
  size: number; // modules per side, without the quiet zone
  path: string; // one unit square per dark module
}

export function qrShape(text: string): QrShape {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const size = qr.getModuleCount();
  let path = '';
  for (let r = 0; r < size; r++) {
    for (let c = 0; c < size; c++) {
      if (qr.isDark(r, c)) path += `M${c} ${r}h1v1h-1z`;
    }
  }
  return { size, path };
}
