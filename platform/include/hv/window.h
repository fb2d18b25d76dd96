// The application's windows: an ordered list of live windows (front first, a higher level
// always in front of a lower one), which one is key, their style, level, content views,
// child windows and the delegate that hears key-downs and closing. The list is a record on
// every backend; the real desktop backend mirrors each window into a toplevel of its own.
// Levels, the notch and capture exclusion have no meaning there: they are only recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hv/event.h"
#include "hv/geometry.h"
#include "hv/view.h"

namespace hv {

struct Screen;

// Posted on the default notification centre, with the window as object, whenever a window
// becomes key.
inline constexpr const char* kWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";

// Polymorphic base of the objects a window points back at (its delegate and its
// controller), so callers can ask for them by class.
class WindowOwner {
 public:
  virtual ~WindowOwner() = default;
};

class Window;

// What a window's delegate may hear. A delegate is any WindowOwner; one that also derives
// from WindowDelegate is told these.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // A key-down on the way to the focused view: true consumes it.
  virtual bool windowHandleKeyDown(Window& window, const Event& event) { return false; }
  // The user asked to close the window: false keeps it open.
  virtual bool windowShouldClose(Window& window) { return true; }
  virtual void windowWillClose(Window& window) {}
  virtual void windowDidBecomeKey(Window& window) {}
};

// The kinds of view that can hold a window's keyboard focus, as far as the program
// tells them apart.
enum class ResponderKind { None, WebView, LegacyWebView, TextField, Other };

// Style mask bits; 0 is borderless.
namespace WindowStyle {
inline constexpr unsigned Borderless = 0;
inline constexpr unsigned Titled = 1;
inline constexpr unsigned Closable = 2;
inline constexpr unsigned Miniaturizable = 4;
inline constexpr unsigned Resizable = 8;
inline constexpr unsigned Standard = Titled | Closable | Miniaturizable | Resizable;
}  // namespace WindowStyle

// Whether other programs may capture the window's contents (recorded only).
enum class WindowSharing { None, ReadOnly, ReadWrite };

class Window : public std::enable_shared_from_this<Window> {
 public:
  // A new window, appended to the application's window list (front to back order is
  // creation order until a window is ordered front). Titled and closable.
  static std::shared_ptr<Window> create(std::string title = std::string(), Rect frame = Rect());
  // A window of a subclass, constructed with `args` and added to the window list.
  template <class T, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    std::shared_ptr<T> window(new T(std::forward<Args>(args)...));
    registerWindow(window);
    return window;
  }
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The live windows in order (front first) and the key window (nullptr when none).
  static std::vector<std::shared_ptr<Window>> windows();
  static std::shared_ptr<Window> keyWindow();
  // The frontmost visible window that can become key and is not a child window.
  static std::shared_ptr<Window> mainWindow();

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  Rect frame() const { return frame_; }
  // The frame passes through constrainFrameRect first.
  void setFrame(Rect frame);
  int level() const { return level_; }
  void setLevel(int level);
  unsigned styleMask() const { return styleMask_; }
  void setStyleMask(unsigned mask);
  Color backgroundColor() const { return background_; }
  void setBackgroundColor(Color color);
  bool hasShadow() const { return shadow_; }
  void setHasShadow(bool shadow) { shadow_ = shadow; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque) { opaque_ = opaque; }
  WindowSharing sharingType() const { return sharing_; }
  void setSharingType(WindowSharing sharing) { sharing_ = sharing; }
  bool isVisible() const { return visible_; }

  // Shows the window, moves it to the front and makes it key (key only when it can).
  void makeKeyAndOrderFront();
  // Shows the window and moves it to the front without making it key.
  void orderFront();
  void orderOut();
  bool isKeyWindow() const;
  // Hides the window, tells the delegate it closes and drops it from the window list.
  void close();
  // The close button: asks the delegate first.
  void performClose();
  bool isClosed() const { return closed_; }

  // A borderless window cannot become key unless a subclass says so.
  virtual bool canBecomeKeyWindow() const { return styleMask_ != WindowStyle::Borderless; }
  // The window's class as the desktop names it; the program's own classes begin with "HV".
  virtual std::string className() const { return "NSWindow"; }
  // Delivers an event: a key-down goes to the delegate's windowHandleKeyDown first and,
  // unless consumed, to the focused view. Answers whether something used it.
  virtual bool sendEvent(const Event& event);
  // The frame the window takes when asked for `frame`: kept below the menu bar of the
  // screen it is on (the visible frame's top) unless a subclass allows more.
  virtual Rect constrainFrameRect(Rect frame, const Screen* screen) const;

  // The root of the window's views, as large as the window.
  const std::shared_ptr<View>& contentView() const { return content_; }
  void setContentView(std::shared_ptr<View> view);
  // The view that gets key-downs (nullptr: none).
  std::shared_ptr<View> firstResponder() const { return responder_.lock(); }
  void makeFirstResponder(const std::shared_ptr<View>& view) { responder_ = view; }
  ResponderKind firstResponderKind() const { return firstResponderKind_; }
  void setFirstResponderKind(ResponderKind kind) { firstResponderKind_ = kind; }

  // A child window is ordered out with its parent.
  void addChildWindow(const std::shared_ptr<Window>& child);
  void removeChildWindow(const std::shared_ptr<Window>& child);
  std::vector<std::shared_ptr<Window>> childWindows() const;
  std::shared_ptr<Window> parentWindow() const { return parent_.lock(); }

  std::shared_ptr<WindowOwner> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<WindowOwner>& delegate) { delegate_ = delegate; }
  std::shared_ptr<WindowOwner> windowController() const { return controller_.lock(); }
  void setWindowController(const std::shared_ptr<WindowOwner>& controller) { controller_ = controller; }

  // Slot of the real desktop backend for its toplevel; unused on the simulated desktop.
  std::shared_ptr<void> native;

 protected:
  Window(std::string title, Rect frame, unsigned styleMask = WindowStyle::Titled | WindowStyle::Closable);
  // Subclasses built with their own factory add themselves to the window list here.
  static void registerWindow(const std::shared_ptr<Window>& window);

 private:
  std::shared_ptr<WindowDelegate> windowDelegate() const;
  void notify(int change);

  std::string title_;
  Rect frame_;
  int level_ = 0;
  unsigned styleMask_;
  Color background_ = Color::white();
  bool shadow_ = true;
  bool opaque_ = true;
  bool visible_ = false;
  bool closed_ = false;
  WindowSharing sharing_ = WindowSharing::ReadWrite;
  std::shared_ptr<View> content_;
  std::weak_ptr<View> responder_;
  ResponderKind firstResponderKind_ = ResponderKind::None;
  std::vector<std::weak_ptr<Window>> children_;
  std::weak_ptr<Window> parent_;
  std::weak_ptr<WindowOwner> delegate_;
  std::weak_ptr<WindowOwner> controller_;
};

}  // namespace hv
