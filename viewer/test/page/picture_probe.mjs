// Page-side probes the picture tests run in the viewer tab (addInitScript / evaluate).

/** Test instrumentation, before any page script: when the session opened and when each picture was painted. */
export function instrument() {
  const marks = { opened: null, paints: [], violations: [] };
  window.__marks = marks;
  const Real = window.WebTransport;
  window.WebTransport = class extends Real {
    constructor(...args) {
      super(...args);
      marks.opened ??= performance.now();
    }
  };
  // A frame is painted either drawn (drawImage) or copied out and put (putImageData).
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      if (this.canvas.id === 'screen') marks.paints.push(performance.now());
      return r;
    };
  }
  document.addEventListener('securitypolicyviolation', (e) => marks.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
}

/** The picture on the canvas: size, the two halves' colours and where the bar is. */
export function readPicture() {
  const c = document.getElementById('screen');
  const g = c.getContext('2d');
  const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  const row = g.getImageData(0, Math.floor(c.height / 8), c.width, 1).data;
  const bright = [];
  for (let x = 0; x < c.width; x++) if (row[4 * x] > 160 && row[4 * x + 1] > 160 && row[4 * x + 2] > 160) bright.push(x);
  return {
    width: c.width,
    height: c.height,
    left: px(Math.floor(c.width / 4), Math.floor((3 * c.height) / 4)),
    right: px(Math.floor((3 * c.width) / 4), Math.floor((3 * c.height) / 4)),
    barFrom: bright.length ? bright[0] : -1,
    barTo: bright.length ? bright[bright.length - 1] : -1,
    barRun: bright.length,
  };
}
