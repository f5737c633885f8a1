// Turns an X window dump (xwd -root) of a 24- or 32-bit True- or DirectColor screen into
// a PNG, so the end-to-end test keeps its screenshots in a viewable form
// without an image tool beyond the X server's own. Several pairs go in one
// run: starting node costs more than converting a screen.
//
//   node xwd-to-png.mjs IN.xwd OUT.png [IN.xwd OUT.png ...]
import fs from 'node:fs';
import zlib from 'node:zlib';

const convert = (input, output) => {
  const data = fs.readFileSync(input);
  const field = (n) => data.readUInt32BE(n * 4);
  const headerSize = field(0);
  if (data.length < 100 || field(1) !== 7 || headerSize < 100 || headerSize > data.length) throw new Error('not an xwd file');
  const [format, width, height, byteOrder, bitsPerPixel, bytesPerLine, visualClass] =
    [field(2), field(4), field(5), field(7), field(11), field(12), field(13)];
  const masks = [field(14), field(15), field(16)];
  const colours = field(19);
  if (format !== 2 || (visualClass !== 4 && visualClass !== 5) || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`unsupported dump: format ${format}, class ${visualClass}, ${bitsPerPixel} bits`);
  }
  if (width > 16384 || height > 16384) throw new Error('dump too large');
  const pixels = headerSize + colours * 12;
  if (pixels + height * bytesPerLine > data.length) throw new Error('dump cut short');
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const bytes = bitsPerPixel / 8;

  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    const out = y * (1 + width * 3);
    rows[out] = 0; // no filter
    for (let x = 0; x < width; x++) {
      const at = pixels + y * bytesPerLine + x * bytes;
      let value = 0;
      for (let b = 0; b < bytes; b++) {
        const byte = data[at + (byteOrder === 0 ? b : bytes - 1 - b)];
        value += byte * 2 ** (8 * b);
      }
      for (let c = 0; c < 3; c++) rows[out + 1 + x * 3 + c] = Math.floor(value / 2 ** shift(masks[c])) & 0xff;
    }
  }

  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), body])) >>> 0, 0);
    return Buffer.concat([head, body, crc]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(width, 0);
ihdr.writeUInt32BE(height, 4);
ihdr[8] = 8; // bits per channel
ihdr[9] = 2; // RGB
fs.writeFileSync(output, Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0)),
]));
};

const pairs = process.argv.slice(2);
if (pairs.length === 0 || pairs.length % 2 !== 0) throw new Error('usage: xwd-to-png.mjs IN.xwd OUT.png [IN.xwd OUT.png ...]');
let failed = 0;
for (let i = 0; i < pairs.length; i += 2) {
  try {
    convert(pairs[i], pairs[i + 1]);
  } catch (error) {
    console.error(`${pairs[i]}: ${error.message}`);
    failed++;
  }
}
process.exitCode = failed === 0 ? 0 : 1;
