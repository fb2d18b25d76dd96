/*
 * Keeps a process-wide, mutex-guarded registry of windows in front-to-back order, plus the key
 * window. It holds only weak references, so it never keeps a window alive. create registers a
 * window at the back. makeKeyAndOrderFront moves a window to the front and makes it key. orderOut
 * only hides a window and drops its key status, while close also removes it from the order. Dead
 * entries are swept by later erasures and by each window's destructor.
 */
#include "hv/main_thread.h"
#include "hv/window.h"

#include <algorithm>
#include <mutex>

namespace hv {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Window>> windows;  // front first
  std::weak_ptr<Window> key;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives windows destroyed at exit
  return *r;
}

// Caller must hold r.mutex. In one pass, this removes the given window and every entry whose
// window has died.
void eraseLocked(Registry& r, const Window* window) {
  std::erase_if(r.windows, [&](const std::weak_ptr<Window>& w) {
    auto live = w.lock();
    return !live || live.get() == window;
  });
}

}  // namespace

Window::Window(std::string title, Rect frame) : title_(std::move(title)), frame_(frame) {}

// By the time the destructor runs, weak references to this window are already expired, so sweeping
// all expired entries removes this one too.
Window::~Window() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.windows, [](const std::weak_ptr<Window>& w) { return w.expired(); });
}

std::shared_ptr<Window> Window::create(std::string title, Rect frame) {
  HV_ASSERT_MAIN_THREAD("a window");
  std::shared_ptr<Window> window(new Window(std::move(title), frame));
  registerWindow(window);
  return window;
}

void Window::registerWindow(const std::shared_ptr<Window>& window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Erasing first means registering the same window again never leaves two entries.
  eraseLocked(r, window.get());
  r.windows.push_back(window);
}

// Returns only windows still alive, front first.
std::vector<std::shared_ptr<Window>> Window::windows() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : r.windows)
    if (auto live = w.lock()) out.push_back(std::move(live));
  return out;
}

std::shared_ptr<Window> Window::keyWindow() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.key.lock();
}

void Window::makeKeyAndOrderFront() {
  HV_ASSERT_MAIN_THREAD("a window");
  visible_ = true;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  eraseLocked(r, this);
  auto self = weak_from_this();
  // The window goes to the very front, ahead of every other entry.
  r.windows.insert(r.windows.begin(), self);
  r.key = self;
}

void Window::orderOut() {
  HV_ASSERT_MAIN_THREAD("a window");
  visible_ = false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The window keeps its place in the order; only visibility and key status change.
  if (r.key.lock().get() == this) r.key.reset();
}

bool Window::isKeyWindow() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.key.lock().get() == this;
}

void Window::close() {
  HV_ASSERT_MAIN_THREAD("a window");
  visible_ = false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.key.lock().get() == this) r.key.reset();
  // Unlike orderOut, close takes the window out of the order as well.
  eraseLocked(r, this);
}

}  // namespace hv
