// The pointer and the keyboard as a person uses them: real events through the X server
// (XTest) on the toolkit's own display. Include after the program's headers: X's macros
// (Status, Bool, None) would clash with their names.
#pragma once

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace hvtest {

class XInput {
 public:
  XInput() : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {}
  static constexpr unsigned kLeftButton = 1, kMiddleButton = 2;

  // A click (left by default) at a point of the screen.
  void click(int x, int y, unsigned button = kLeftButton) {
    moveTo(x, y);
    holdButton(button, true);
    holdButton(button, false);
  }
  // The pointer to a point of the screen, and a button held down or let go where it is (a drag).
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  void holdButton(unsigned button, bool down) {
    XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    XFlush(display_);
  }
  // Where a point of a widget (its own coordinates) lies on the screen.
  static std::pair<int, int> onScreen(GtkWidget* widget, int x, int y) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    int inWindowX = x, inWindowY = y, originX = 0, originY = 0;
    gtk_widget_translate_coordinates(widget, toplevel, x, y, &inWindowX, &inWindowY);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
    return {originX + inWindowX, originY + inWindowY};
  }
  // A click at a point of a widget (its own coordinates), wherever its window lies.
  void clickInWidget(GtkWidget* widget, int x, int y, unsigned button = kLeftButton) {
    const auto [screenX, screenY] = onScreen(widget, x, y);
    click(screenX, screenY, button);
  }
  // A click at "X,Y" in a web view's widget: what elementCentreScript() answers.
  void clickInWidget(GtkWidget* widget, const std::string& point, unsigned button = kLeftButton) {
    const size_t comma = point.find(',');
    clickInWidget(widget, std::atoi(point.c_str()),
                  comma == std::string::npos ? 0 : std::atoi(point.c_str() + comma + 1), button);
  }
  // What a window manager sends a window whose close box is clicked (the tests' display has
  // no window manager to draw one).
  void clickCloseBox(GtkWidget* toplevel) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = gdk_x11_window_get_xid(gtk_widget_get_window(toplevel));
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, close.xclient.window, False, NoEventMask, &close);
    XFlush(display_);
  }
  // Holds the modifiers, strikes the key, lets go in reverse order.
  void press(const std::vector<KeySym>& modifiers, KeySym key) {
    for (KeySym m : modifiers) send(m, true);
    send(key, true);
    send(key, false);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) send(*m, false);
    XFlush(display_);
  }

 private:
  void send(KeySym symbol, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False, CurrentTime);
  }
  Display* display_;
};

// A page script that answers the middle of the element `id` in the view, as "X,Y".
inline std::string elementCentreScript(const std::string& id) {
  return "(function(){var r=document.getElementById('" + id +
         "').getBoundingClientRect();return Math.round(r.left+r.width/2)+','+Math.round(r.top+r.height/2);})()";
}

}  // namespace hvtest
