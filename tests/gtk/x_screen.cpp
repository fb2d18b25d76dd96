/*
 * Wraps one Xlib connection for tests that look at and drive a display as a user would. The
 * constructor opens the display and adds it to a process-wide list, and installs a handler that
 * drops X errors on listed connections and passes every other error to the handler set before. The
 * destructor closes the display and takes it off the list. The queries walk the root's children,
 * read root pixels and ping a window, while the input methods fake pointer and key events through
 * XTest. Screenshots run ImageMagick's import in a child process. Every method but the constructor
 * and destructor uses `display_` unchecked, so it needs `ok()` to be true.
 */
#include "gtk/x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace hvtest {
namespace {

// Turns the opaque `void*` member back into the Xlib type.
Display* x(void* display) { return static_cast<Display*>(display); }

// The test's own connections: a window may go between the list and the question about it
// (an alert answered meanwhile), which is no error here. Xlib's default handler would end the
// test program; errors on the toolkit's connection still go to its handler.
std::vector<Display*>& ownDisplays() {
  // The list is allocated and never destroyed, so `onXError` can still read it during static
  // destruction.
  static auto* displays = new std::vector<Display*>;
  return *displays;
}
// The handler that was in place before the first XScreen. Errors from connections not in the list
// go to it.
XErrorHandler previousHandler = nullptr;

int onXError(Display* display, XErrorEvent* error) {
  for (Display* own : ownDisplays())
    if (own == display) return 0;
  return previousHandler ? previousHandler(display, error) : 0;
}

}  // namespace

XScreen::XScreen(const std::string& display) : display_(XOpenDisplay(display.c_str())), name_(display) {
  if (!display_) return;
  ownDisplays().push_back(x(display_));
  XErrorHandler current = XSetErrorHandler(onXError);
  // A second XScreen gets `onXError` back from `XSetErrorHandler`. Recording that would make
  // `onXError` call itself for foreign errors, so only a different handler is kept.
  if (current != onXError) previousHandler = current;
}

XScreen::~XScreen() {
  if (!display_) return;
  XCloseDisplay(x(display_));
  std::erase(ownDisplays(), x(display_));
}

std::vector<XScreen::Rect> XScreen::shownWindows() const {
  std::vector<Rect> shown;
  for (const Shown& window : shownToplevels()) shown.push_back(window.rect);
  return shown;
}

std::vector<XScreen::Shown> XScreen::shownToplevels() const {
  std::vector<Shown> shown;
  Window root = DefaultRootWindow(x(display_)), parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // The children come back in stacking order, bottom first, which gives `shownToplevels` its
  // back-to-front order. If the query fails, the list is empty.
  if (!XQueryTree(x(display_), root, &root, &parent, &children, &count)) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    // A window destroyed since the tree query makes this call fail; its error is dropped by
    // `onXError` and the window is skipped, like any window that is not viewable.
    if (!XGetWindowAttributes(x(display_), children[i], &a) || a.map_state != IsViewable) continue;
    Shown window{children[i], Rect{a.x, a.y, a.width, a.height}, {}};
    char* name = nullptr;
    // `XFetchName` can succeed with no name, and then the title stays empty.
    if (XFetchName(x(display_), children[i], &name) && name) window.title = name;
    if (name) XFree(name);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* pid = nullptr;
    // Asks for one 32-bit item. Xlib hands format-32 data back as `long`s, hence the cast. Any
    // other format or count leaves `pid` at 0.
    if (XGetWindowProperty(x(display_), children[i], XInternAtom(x(display_), "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &left, &pid) == Success &&
        pid && format == 32 && items == 1)
      window.pid = *reinterpret_cast<long*>(pid);
    if (pid) XFree(pid);
    shown.push_back(std::move(window));
  }
  if (children) XFree(children);
  return shown;
}

std::vector<XScreen::Rgb> XScreen::pixels(Rect area) const {
  std::vector<Rgb> out;
  // For an area that does not fit on the root, this returns null, and the result is empty.
  XImage* image = XGetImage(x(display_), DefaultRootWindow(x(display_)), area.x, area.y,
                            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (!image) return out;
  out.reserve(static_cast<size_t>(area.width) * static_cast<size_t>(area.height));
  for (int row = 0; row < area.height; ++row)
    for (int column = 0; column < area.width; ++column) {
      unsigned long p = XGetPixel(image, column, row);
      // The shifts fit 24-bit pixels with 8-bit masks, as the Xvfb here uses. For example, p =
      // 0x336699 gives red 51, green 102 and blue 153.
      out.push_back(
          Rgb{int((p & image->red_mask) >> 16), int((p & image->green_mask) >> 8), int(p & image->blue_mask)});
    }
  XDestroyImage(image);
  return out;
}

void XScreen::movePointer(int px, int py) {
  // Screen -1 is the current screen. The flush sends the motion now, since nothing else on this
  // connection may flush it soon.
  XTestFakeMotionEvent(x(display_), -1, px, py, CurrentTime);
  XFlush(x(display_));
}

bool XScreen::pingAnswered(unsigned long window, double seconds) const {
  Display* d = x(display_);
  const Window root = DefaultRootWindow(d);
  // The answer goes to the root window, to whoever listens for its children's changes.
  XSelectInput(d, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), ping = XInternAtom(d, "_NET_WM_PING", False);
  // Shared by every XScreen and call, so each ping carries a new stamp.
  static long serial = 0;
  const long stamp = ++serial;  // told apart from earlier pings' late answers
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  // Sent with an empty event mask, the message goes only to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Drains the queue, then waits on the socket for at most 10 ms, so the deadline can be passed by
  // about 10 ms. Events that are not the answer are read and dropped.
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent answer;
      XNextEvent(d, &answer);
      if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
          static_cast<Atom>(answer.xclient.data.l[0]) == ping && answer.xclient.data.l[1] == stamp &&
          static_cast<Window>(answer.xclient.data.l[2]) == window) {
        // Stops listening on the root on both ways out, so later calls find no unrelated
        // notifications queued.
        XSelectInput(d, root, NoEventMask);
        return true;
      }
    }
    pollfd connection{ConnectionNumber(d), POLLIN, 0};
    ::poll(&connection, 1, 10);
  }
  XSelectInput(d, root, NoEventMask);
  return false;
}

void XScreen::pressKey(const std::string& keyName) {
  KeyCode code = XKeysymToKeycode(x(display_), XStringToKeysym(keyName.c_str()));
  XTestFakeKeyEvent(x(display_), code, True, CurrentTime);
  XTestFakeKeyEvent(x(display_), code, False, CurrentTime);
  XFlush(x(display_));
}

bool XScreen::saveScreenshot(const std::string& path) const {
  // The child returns 127 when exec fails. The result is true only when the child exits normally
  // with status 0. A failed fork (pid -1) gives false.
  pid_t pid = fork();
  if (pid == 0) {
    execlp("import", "import", "-display", name_.c_str(), "-window", "root", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hvtest
