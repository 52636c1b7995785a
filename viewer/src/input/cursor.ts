// The host's pointer shape numbers and the CSS cursor each stands for. The
// page draws its own pointer in that shape, so the pointer never waits for a
// round trip to the host.
export const CURSOR_CSS: readonly string[] = [
  'none', 'default', 'context-menu', 'help', 'pointer', 'progress', 'wait', 'cell', 'crosshair', 'text',
  'vertical-text', 'alias', 'copy', 'move', 'no-drop', 'not-allowed', 'grab', 'grabbing', 'e-resize', 'n-resize',
  'ne-resize', 'nw-resize', 's-resize', 'se-resize', 'sw-resize', 'w-resize', 'ew-resize', 'ns-resize',
  'nesw-resize', 'nwse-resize', 'col-resize', 'row-resize', 'all-scroll', 'zoom-in', 'zoom-out',
];

/** The CSS keyword for a shape; a number the page does not know shows the arrow. */
export function cursorKeyword(shape: number): string {
  return (Number.isInteger(shape) && CURSOR_CSS[shape]) || 'default';
}
