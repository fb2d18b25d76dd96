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
#include <vector>

namespace hvtest {

class XInput {
 public:
  XInput() : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {}
  static constexpr unsigned kLeftButton = 1, kMiddleButton = 2;

  // A click (left by default) at a point of the screen.
  void click(int x, int y, unsigned button = kLeftButton) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
  }
  // A click at a point of a widget (its own coordinates), wherever its window lies.
  void clickInWidget(GtkWidget* widget, int x, int y, unsigned button = kLeftButton) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    int inWindowX = x, inWindowY = y, originX = 0, originY = 0;
    gtk_widget_translate_coordinates(widget, toplevel, x, y, &inWindowX, &inWindowY);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
    click(originX + inWindowX, originY + inWindowY, button);
  }
  // A click at "X,Y" in a web view's widget: what elementCentreScript() answers.
  void clickInWidget(GtkWidget* widget, const std::string& point, unsigned button = kLeftButton) {
    const size_t comma = point.find(',');
    clickInWidget(widget, std::atoi(point.c_str()),
                  comma == std::string::npos ? 0 : std::atoi(point.c_str() + comma + 1), button);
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
