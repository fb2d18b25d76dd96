// The application's windows, as far as the program needs them: an ordered list of live
// windows, which one is key, what kind of view holds its keyboard focus, and the
// controller objects attached to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hv/geometry.h"

namespace hv {

// Polymorphic base of the objects a window points back at (its delegate and its
// controller), so callers can ask for them by class.
class WindowOwner {
 public:
  virtual ~WindowOwner() = default;
};

// The kinds of view that can hold a window's keyboard focus, as far as the program
// tells them apart.
enum class ResponderKind { None, WebView, LegacyWebView, TextField, Other };

class Window : public std::enable_shared_from_this<Window> {
 public:
  // A new window, appended to the application's window list (front to back order is
  // creation order until a window is ordered front).
  static std::shared_ptr<Window> create(std::string title = std::string(), Rect frame = Rect());
  virtual ~Window();

  // The live windows in order (front first) and the key window (nullptr when none).
  static std::vector<std::shared_ptr<Window>> windows();
  static std::shared_ptr<Window> keyWindow();

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  bool isVisible() const { return visible_; }

  // Shows the window, moves it to the front and makes it key.
  void makeKeyAndOrderFront();
  void orderOut();
  bool isKeyWindow() const;
  // Hides the window and drops it from the window list.
  void close();

  ResponderKind firstResponderKind() const { return firstResponder_; }
  void setFirstResponderKind(ResponderKind kind) { firstResponder_ = kind; }

  std::shared_ptr<WindowOwner> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<WindowOwner>& delegate) { delegate_ = delegate; }
  std::shared_ptr<WindowOwner> windowController() const { return controller_.lock(); }
  void setWindowController(const std::shared_ptr<WindowOwner>& controller) { controller_ = controller; }

 protected:
  Window(std::string title, Rect frame);
  // Subclasses built with their own factory add themselves to the window list here.
  static void registerWindow(const std::shared_ptr<Window>& window);

 private:
  std::string title_;
  Rect frame_;
  int level_ = 0;
  bool visible_ = false;
  ResponderKind firstResponder_ = ResponderKind::None;
  std::weak_ptr<WindowOwner> delegate_;
  std::weak_ptr<WindowOwner> controller_;
};

}  // namespace hv
