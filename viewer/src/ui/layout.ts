// Where the picture goes in the stage: as large as fits, aspect kept, centred,
// and no larger than `maxScale` times its own size (the page passes one device
// pixel per picture pixel, so a screen that fits is shown 1:1, never blown up).

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The largest rectangle of the picture's aspect inside the box, at most `maxScale` times the picture, centred; empty when either is empty. */
export function fitRect(boxWidth: number, boxHeight: number, picWidth: number, picHeight: number, maxScale = Infinity): Rect {
  if (!(boxWidth > 0 && boxHeight > 0 && picWidth > 0 && picHeight > 0)) return { x: 0, y: 0, width: 0, height: 0 };
  const scale = Math.min(boxWidth / picWidth, boxHeight / picHeight, maxScale > 0 ? maxScale : Infinity);
  const width = Math.round(picWidth * scale);
  const height = Math.round(picHeight * scale);
  return { x: Math.floor((boxWidth - width) / 2), y: Math.floor((boxHeight - height) / 2), width, height };
}
