// The pointer and the keyboard as a person uses them: real events through the X server
// (XTest) on the toolkit's own display. Xlib itself stays in x_input.cpp: its macros (Status,
// Bool, None) would rename what the tests declare. The key names (XK_...) are plain macros.
#pragma once

#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace hvtest {

// An X key symbol (XK_...), as Xlib's KeySym is.
using KeySymbol = unsigned long;

class XInput {
 public:
  XInput();
  static constexpr unsigned kLeftButton = 1, kMiddleButton = 2;

  // A click (left by default) at a point of the screen.
  void click(int x, int y, unsigned button = kLeftButton) {
    moveTo(x, y);
    holdButton(button, true);
    holdButton(button, false);
  }
  // The pointer to a point of the screen, and a button held down or let go where it is (a drag).
  void moveTo(int x, int y);
  void holdButton(unsigned button, bool down);
  // Where a point of a widget (its own coordinates) lies on the screen.
  static std::pair<int, int> onScreen(GtkWidget* widget, int x, int y) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    int inWindowX = x, inWindowY = y, originX = 0, originY = 0;
    gtk_widget_translate_coordinates(widget, toplevel, x, y, &inWindowX, &inWindowY);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
    return {originX + inWindowX, originY + inWindowY};
  }
  // Whether the display's keyboard goes to the toplevel window `toplevel`, as the server has it now.
  static bool keyboardGoesTo(GtkWidget* toplevel);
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
  void clickCloseBox(GtkWidget* toplevel);
  // Holds the modifiers, strikes the key, lets go in reverse order.
  void press(const std::vector<KeySymbol>& modifiers, KeySymbol key);

 private:
  void send(KeySymbol symbol, bool down);
  void flush();
  void* display_;  // Xlib's Display
};

// A page script that answers the middle of the element `id` in the view, as "X,Y".
inline std::string elementCentreScript(const std::string& id) {
  return "(function(){var r=document.getElementById('" + id +
         "').getBoundingClientRect();return Math.round(r.left+r.width/2)+','+Math.round(r.top+r.height/2);})()";
}

}  // namespace hvtest
