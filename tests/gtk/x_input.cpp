/*
 * Sends pointer, button and key events through the X server's XTest extension on GDK's default
 * display, so windows receive them as real input. Each public action flushes once at its end, so
 * its events leave the client's queue before the test goes on. The focus query, by contrast, uses
 * the display of the widget's own window.
 */
#include "gtk/x_input.h"

// Last: Xlib's macros.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace hvtest {
namespace {

Display* xDisplay(void* display) { return static_cast<Display*>(display); }

}  // namespace

XInput::XInput() : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {}

void XInput::moveTo(int x, int y) {
  // Screen -1 lets XTest move the pointer on whichever screen it is on now.
  XTestFakeMotionEvent(xDisplay(display_), -1, x, y, CurrentTime);
  flush();
}

void XInput::holdButton(unsigned button, bool down) {
  XTestFakeButtonEvent(xDisplay(display_), button, down ? True : False, CurrentTime);
  flush();
}

bool XInput::keyboardGoesTo(GtkWidget* toplevel) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (!window) return false;
  Window focus = None;
  int revertTo = 0;
  XGetInputFocus(gdk_x11_display_get_xdisplay(gdk_window_get_display(window)), &focus, &revertTo);
  // Only the toplevel's own XID counts, so focus held by any other window answers false.
  return focus == gdk_x11_window_get_xid(window);
}

void XInput::clickCloseBox(GtkWidget* toplevel) {
  Display* display = xDisplay(display_);
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = gdk_x11_window_get_xid(gtk_widget_get_window(toplevel));
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  // The message follows the WM_PROTOCOLS form, with the protocol atom in the first long of its
  // 32-bit data.
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, close.xclient.window, False, NoEventMask, &close);
  flush();
}

void XInput::press(const std::vector<KeySymbol>& modifiers, KeySymbol key) {
  for (KeySymbol m : modifiers) send(m, true);
  send(key, true);
  send(key, false);
  // Releasing in reverse means that, for Ctrl then Shift, Shift comes up before Ctrl.
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) send(*m, false);
  flush();
}

void XInput::send(KeySymbol symbol, bool down) {
  Display* display = xDisplay(display_);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down ? True : False, CurrentTime);
}

void XInput::flush() { XFlush(xDisplay(display_)); }

}  // namespace hvtest
