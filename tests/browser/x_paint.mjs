// Paints a private X server's root with an image of the test's own, through
// the X protocol itself (no image program needed): the picture becomes the
// root's background pixmap, as xsetroot sets a bitmap, so it stays under
// whatever windows come and go. Only for local Xvfb servers without access
// control, 24-bit colour at 32 bits a pixel.
//
//   const painter = await paintRoot(':5', 1920, 1080, (x, y) => (y & 0xff) << 8);  // 0xRRGGBB
//   ...
//   painter.close();
import { connect } from 'node:net';

/** A connection to `display` that reads replies in order; resolves once set up. */
async function open(display) {
  const number = /^:(\d+)/.exec(display)?.[1];
  if (number === undefined) throw new Error(`x_paint: not a local display: ${display}`);
  const socket = connect(`/tmp/.X11-unix/X${number}`);
  let held = Buffer.alloc(0);
  const waiting = [];
  const pump = () => {
    while (waiting.length > 0) {
      const want = waiting[0].size(held);
      if (want === null || held.length < want) return;
      const { resolve } = waiting.shift();
      resolve(held.subarray(0, want));
      held = held.subarray(want);
    }
  };
  socket.on('data', (d) => {
    held = Buffer.concat([held, d]);
    pump();
  });
  const failed = new Promise((_, reject) => socket.once('error', reject));
  // The next message whose length `size` tells from its first bytes.
  const next = (size) => Promise.race([failed, new Promise((resolve) => { waiting.push({ size, resolve }); pump(); })]);
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const hello = Buffer.alloc(12);
  hello[0] = 0x6c; // little-endian
  hello.writeUInt16LE(11, 2);
  socket.write(hello);
  const setup = await next((b) => (b.length < 8 ? null : 8 + b.readUInt16LE(6) * 4));
  if (setup[0] !== 1) throw new Error(`x_paint: ${display} refused the connection: ${setup.subarray(8, 8 + setup[1]).toString()}`);
  return { socket, setup, next };
}

/** The root, its depth and the id range from a setup reply. */
function screenOf(setup) {
  const vendorLength = setup.readUInt16LE(24);
  const maxRequest = setup.readUInt16LE(26);
  const formats = setup[29];
  const screen = 40 + Math.ceil(vendorLength / 4) * 4 + formats * 8;
  return {
    idBase: setup.readUInt32LE(12),
    maxRequestBytes: maxRequest * 4,
    root: setup.readUInt32LE(screen),
    depth: setup[screen + 38],
  };
}

function request(opcode, data, byte1 = 0) {
  const head = Buffer.alloc(4);
  head[0] = opcode;
  head[1] = byte1;
  head.writeUInt16LE((4 + data.length) / 4, 2);
  return Buffer.concat([head, data]);
}

function words(...values) {
  const b = Buffer.alloc(values.length * 4);
  values.forEach((v, i) => b.writeUInt32LE(v >>> 0, i * 4));
  return b;
}

/** Sets `display`'s root to `width` × `height` pixels of `pixel(x, y)` (0xRRGGBB); resolves once the server has it. */
export async function paintRoot(display, width, height, pixel) {
  const { socket, setup, next } = await open(display);
  const { idBase, maxRequestBytes, root, depth } = screenOf(setup);
  if (depth !== 24) throw new Error(`x_paint: ${display} has depth ${depth}, not 24`);
  const pixmap = idBase + 1;
  const gc = idBase + 2;
  const size = Buffer.alloc(4);
  size.writeUInt16LE(width, 0);
  size.writeUInt16LE(height, 2);
  socket.write(request(53, Buffer.concat([words(pixmap, root), size]), depth)); // CreatePixmap
  socket.write(request(55, words(gc, pixmap, 0))); // CreateGC, no values
  const rowBytes = width * 4;
  const rowsEach = Math.max(1, Math.floor((maxRequestBytes - 24) / rowBytes));
  for (let y0 = 0; y0 < height; y0 += rowsEach) {
    const rows = Math.min(rowsEach, height - y0);
    const head = Buffer.alloc(20);
    head.writeUInt32LE(pixmap, 0);
    head.writeUInt32LE(gc, 4);
    head.writeUInt16LE(width, 8);
    head.writeUInt16LE(rows, 10);
    head.writeInt16LE(0, 12);
    head.writeInt16LE(y0, 14);
    head[16] = 0; // left pad
    head[17] = depth;
    const data = Buffer.alloc(rows * rowBytes);
    for (let y = 0; y < rows; y++) for (let x = 0; x < width; x++) data.writeUInt32LE(pixel(x, y0 + y) & 0xffffff, (y * width + x) * 4);
    socket.write(request(72, Buffer.concat([head, data]), 2)); // PutImage, ZPixmap
  }
  socket.write(request(2, words(root, 1, pixmap))); // ChangeWindowAttributes: background pixmap
  socket.write(request(61, Buffer.concat([words(root), Buffer.alloc(8)]))); // ClearArea: the whole root
  // GetInputFocus: its reply comes after everything above was done, or an error first.
  socket.write(request(43, Buffer.alloc(0)));
  const answer = await next((b) => (b.length < 8 ? null : b[0] === 1 ? 32 + b.readUInt32LE(4) * 4 : 32));
  if (answer[0] === 0) throw new Error(`x_paint: ${display} refused request ${answer[10]} with error ${answer[1]}`);
  return {
    close() {
      socket.end();
    },
  };
}
