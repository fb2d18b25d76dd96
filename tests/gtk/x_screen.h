// A display as a person sees and answers it, through the X server: which windows show
// where, their pixels, the pointer and the keyboard (XTest). For windows of other
// processes as well as the test's own.
#pragma once

#include <string>
#include <vector>

namespace hvtest {

class XScreen {
 public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;  // X's screen coordinates (top-left origin)
    bool operator==(const Rect&) const = default;
  };
  struct Rgb {
    int red = 0, green = 0, blue = 0;
  };

  // Opens the display named like DISPLAY (":N").
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The top-level windows that are mapped, back to front.
  std::vector<Rect> shownWindows() const;
  // The same with each window's id, title (WM_NAME, empty when it has none) and process, which tell
  // one window from another where counting cannot: a window of the program may go meanwhile.
  struct Shown {
    unsigned long id = 0;
    Rect rect;
    std::string title;
    long pid = 0;  // the process that shows it (_NET_WM_PID), 0 when it does not say
  };
  std::vector<Shown> shownToplevels() const;
  // The pixels of an area of the screen, row by row.
  std::vector<Rgb> pixels(Rect area) const;
  void movePointer(int x, int y);
  // A window manager's _NET_WM_PING to the window, as a desktop checks that a program still
  // answers: whether its answer came within `seconds` (a hang guard, never a verdict on speed).
  bool pingAnswered(unsigned long window, double seconds) const;
  // Presses and releases the key of an X key name ("Return").
  void pressKey(const std::string& keyName);
  // A PNG of the whole screen (ImageMagick's import); false when it could not be written.
  bool saveScreenshot(const std::string& path) const;

 private:
  void* display_ = nullptr;  // Display*: X's headers stay out of the tests' sources
  std::string name_;
};

}  // namespace hvtest
