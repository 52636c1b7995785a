/* A stand-in screen that draws where the pointer is: one black window over
 * the whole X screen with a white 16x16 square centred on the pointer,
 * repainted at every motion the X server reports. The speed bench follows
 * the square into the viewer's picture.
 *
 *   cc -O2 -o pointer_marker pointer_marker.c -lX11 && DISPLAY=:5 ./pointer_marker
 */
#include <X11/Xlib.h>
#include <stdio.h>

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "pointer_marker: cannot open the display\n");
    return 1;
  }
  const int s = DefaultScreen(d);
  const int w = DisplayWidth(d, s);
  const int h = DisplayHeight(d, s);
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d, s);
  a.event_mask = PointerMotionMask | ExposureMask;
  const Window win = XCreateWindow(d, RootWindow(d, s), 0, 0, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  const GC gc = XCreateGC(d, win, 0, NULL);
  XSetForeground(d, gc, WhitePixel(d, s));
  int px = -100, py = -100;
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MotionNotify) {
      XClearArea(d, win, px - 8, py - 8, 16, 16, False);
      px = e.xmotion.x;
      py = e.xmotion.y;
      XFillRectangle(d, win, gc, px - 8, py - 8, 16, 16);
      XFlush(d);
    } else if (e.type == Expose && e.xexpose.count == 0) {
      XFillRectangle(d, win, gc, px - 8, py - 8, 16, 16);
      XFlush(d);
    }
  }
}
