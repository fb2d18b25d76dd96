/*
 * Keeps a process-wide registry of windows in front-to-back order, plus the key window, and
 * implements a window's ordering, key state, closing, child windows and key-event routing. Every
 * state change ends in notify, which hands the change to the current desktop backend. The registry
 * holds weak pointers behind one mutex, and entries whose window is gone are pruned whenever a
 * window is erased or destroyed. Creating, ordering and closing assert the main thread, and
 * delegate calls and notifications run after the registry lock is released.
 */
#include "hv/window.h"

#include <algorithm>
#include <mutex>

#include "hv/desktop_backend.h"
#include "hv/desktop_services.h"
#include "hv/main_thread.h"
#include "hv/notification_center.h"

namespace hv {
namespace {

struct WindowRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Window>> windows;  // front first, before sorting by level
  std::weak_ptr<Window> key;
};

// The screen a frame is on (the one holding its centre, else the primary screen).
std::optional<Screen> screenFor(Rect frame) {
  auto screens = Screens::shared().screens();
  if (screens.empty()) return std::nullopt;
  // Example: frame {100, 50, 400, 300} has centre (300, 200); the first screen containing that
  // point is used, otherwise the first listed screen.
  Point centre{frame.x + frame.width / 2, frame.y + frame.height / 2};
  for (const auto& s : screens)
    if (s.frame.contains(centre)) return s;
  return screens.front();
}

WindowRegistry& windowRegistry() {
  static WindowRegistry* r = new WindowRegistry();  // outlives windows destroyed at exit
  return *r;
}

// Drops the given window and any entry whose window is gone; the caller holds the registry mutex.
void eraseLocked(WindowRegistry& r, const Window* window) {
  std::erase_if(r.windows, [&](const std::weak_ptr<Window>& w) {
    auto live = w.lock();
    return !live || live.get() == window;
  });
}

}  // namespace

Window::Window(std::string title, Rect frame, unsigned styleMask)
    : title_(std::move(title)), frame_(frame), styleMask_(styleMask), content_(std::make_shared<View>()) {
  content_->frame_ = Rect{0, 0, frame.width, frame.height};
  content_->window_ = this;
}

Window::~Window() {
  content_->window_ = nullptr;
  WindowRegistry& r = windowRegistry();
  std::lock_guard lock(r.mutex);
  // While this runs, the window's own weak pointer has already expired, so dropping expired
  // entries removes this window's entry.
  std::erase_if(r.windows, [](const std::weak_ptr<Window>& w) { return w.expired(); });
}

std::shared_ptr<Window> Window::create(std::string title, Rect frame) {
  HV_ASSERT_MAIN_THREAD("a window");
  return make<Window>(std::move(title), frame);
}

void Window::registerWindow(const std::shared_ptr<Window>& window) {
  {
    WindowRegistry& r = windowRegistry();
    std::lock_guard lock(r.mutex);
    // Erasing first keeps a single entry per window if it is registered again.
    eraseLocked(r, window.get());
    r.windows.push_back(window);
  }
  window->notify(static_cast<int>(WindowChange::Content));
}

void Window::notify(int change) { DesktopBackend::current().windowChanged(*this, static_cast<WindowChange>(change)); }

std::vector<std::shared_ptr<Window>> Window::windows() {
  std::vector<std::shared_ptr<Window>> out;
  {
    WindowRegistry& r = windowRegistry();
    std::lock_guard lock(r.mutex);
    for (const auto& w : r.windows)
      if (auto live = w.lock()) out.push_back(std::move(live));
  }
  // A higher level is always in front of a lower one.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->level() > b->level(); });
  // The sort is stable, so windows of equal level keep their front-to-back order: [A level 0, B
  // level 3, C level 0] becomes [B, A, C].
  return out;
}

std::shared_ptr<Window> Window::keyWindow() {
  WindowRegistry& r = windowRegistry();
  std::lock_guard lock(r.mutex);
  return r.key.lock();
}

std::shared_ptr<Window> Window::mainWindow() {
  for (auto& w : windows())
    if (w->isVisible() && w->canBecomeKeyWindow() && !w->parentWindow()) return w;
  return nullptr;
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  notify(static_cast<int>(WindowChange::Title));
}

void Window::setFrame(Rect frame) {
  auto screen = screenFor(frame);
  frame_ = constrainFrameRect(frame, screen ? &*screen : nullptr);
  content_->setFrame(Rect{0, 0, frame_.width, frame_.height});
  notify(static_cast<int>(WindowChange::Frame));
}

Rect Window::constrainFrameRect(Rect frame, const Screen* screen) const {
  // Only the top edge is kept inside the visible area (the whole screen frame when that is empty):
  // with a visible maxY of 800, a frame at y 700 with height 200 moves to y 600.
  if (!screen || styleMask_ == WindowStyle::Borderless) return frame;
  Rect visible = screen->visibleFrame.isEmpty() ? screen->frame : screen->visibleFrame;
  if (frame.maxY() > visible.maxY()) frame.y = visible.maxY() - frame.height;
  return frame;
}

void Window::setLevel(int level) {
  level_ = level;
  notify(static_cast<int>(WindowChange::Level));
}

void Window::setStyleMask(unsigned mask) {
  styleMask_ = mask;
  notify(static_cast<int>(WindowChange::Style));
}

void Window::setBackgroundColor(Color color) {
  background_ = color;
  notify(static_cast<int>(WindowChange::Appearance));
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (!view) view = std::make_shared<View>();
  // A null view becomes a fresh empty one, so content_ is never null; the old view is detached
  // from this window before it is replaced.
  content_->window_ = nullptr;
  content_ = std::move(view);
  content_->removeFromSuperview();
  content_->window_ = this;
  content_->setFrame(Rect{0, 0, frame_.width, frame_.height});
  notify(static_cast<int>(WindowChange::Content));
}

void Window::orderFront() {
  HV_ASSERT_MAIN_THREAD("a window");
  visible_ = true;
  closed_ = false;
  {
    WindowRegistry& r = windowRegistry();
    std::lock_guard lock(r.mutex);
    eraseLocked(r, this);
    // closed_ is cleared so a closed window can be shown again; the front of the registry is the
    // front of the window order.
    r.windows.insert(r.windows.begin(), weak_from_this());
  }
  notify(static_cast<int>(WindowChange::Shown));
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  // A window that cannot become key is still ordered front, but the key change, delegate call and
  // notification are skipped.
  if (!canBecomeKeyWindow()) return;
  {
    WindowRegistry& r = windowRegistry();
    std::lock_guard lock(r.mutex);
    r.key = weak_from_this();
  }
  // These run after the lock is released, so they can call keyWindow or isKeyWindow without
  // locking the non-recursive mutex a second time.
  if (auto d = windowDelegate()) d->windowDidBecomeKey(*this);
  NotificationCenter::defaultCenter().post(kWindowDidBecomeKeyNotification, this);
}

void Window::orderOut() {
  HV_ASSERT_MAIN_THREAD("a window");
  visible_ = false;
  {
    WindowRegistry& r = windowRegistry();
    std::lock_guard lock(r.mutex);
    if (r.key.lock().get() == this) r.key.reset();
  }
  for (auto& child : childWindows()) child->orderOut();
  notify(static_cast<int>(WindowChange::Hidden));
}

bool Window::isKeyWindow() const {
  WindowRegistry& r = windowRegistry();
  std::lock_guard lock(r.mutex);
  return r.key.lock().get() == this;
}

void Window::close() {
  HV_ASSERT_MAIN_THREAD("a window");
  // closed_ is set before the delegate runs, so a close called again from windowWillClose returns
  // at once.
  if (closed_) return;
  auto keep = shared_from_this();  // a delegate may drop the last reference while told
  closed_ = true;
  if (auto d = windowDelegate()) d->windowWillClose(*this);
  visible_ = false;
  {
    WindowRegistry& r = windowRegistry();
    std::lock_guard lock(r.mutex);
    if (r.key.lock().get() == this) r.key.reset();
    eraseLocked(r, this);
  }
  for (auto& child : childWindows()) child->orderOut();
  // Children are hidden, not closed, and they keep their parent link.
  if (auto parent = parentWindow()) parent->removeChildWindow(keep);
  notify(static_cast<int>(WindowChange::Closed));
}

void Window::performClose() {
  if (auto d = windowDelegate(); d && !d->windowShouldClose(*this)) return;
  close();
}

bool Window::sendEvent(const Event& event) {
  // The delegate gets the key first, then the first responder; the shared pointer keeps the window
  // alive while they run.
  if (event.type != EventType::KeyDown) return false;
  auto keep = shared_from_this();
  if (auto d = windowDelegate(); d && d->windowHandleKeyDown(*this, event)) return true;
  if (auto view = firstResponder()) return view->keyDown(event);
  return false;
}

void Window::addChildWindow(const std::shared_ptr<Window>& child) {
  // A child first leaves any previous parent, so it has only one parent.
  if (!child || child.get() == this) return;
  if (auto old = child->parentWindow()) old->removeChildWindow(child);
  child->parent_ = weak_from_this();
  children_.push_back(child);
  child->notify(static_cast<int>(WindowChange::Parent));
}

void Window::removeChildWindow(const std::shared_ptr<Window>& child) {
  // This also prunes children that are gone; the child's parent link is cleared only if it points
  // at this window.
  std::erase_if(children_, [&](const std::weak_ptr<Window>& w) {
    auto live = w.lock();
    return !live || live == child;
  });
  if (child && child->parent_.lock().get() == this) {
    child->parent_.reset();
    child->notify(static_cast<int>(WindowChange::Parent));
  }
}

std::vector<std::shared_ptr<Window>> Window::childWindows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : children_)
    if (auto live = w.lock()) out.push_back(std::move(live));
  return out;
}

std::shared_ptr<WindowDelegate> Window::windowDelegate() const {
  // Null when the delegate is gone or is not a WindowDelegate.
  return std::dynamic_pointer_cast<WindowDelegate>(delegate_.lock());
}

}  // namespace hv
