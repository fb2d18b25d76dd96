/*
 * Delivers named notifications to registered handler callbacks. Each observer has a name filter
 * and an object filter, where an empty name or a null object matches anything. post copies the
 * matching observers while holding the mutex, then calls them after releasing it. removeObserver
 * sets an atomic flag, so a post that has already copied an observer skips it. The shared_ptr
 * keeps the observer alive while its handler may still be running.
 */
#include "hv/notification_center.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace hv {

struct NotificationCenter::Impl {
  struct Observer {
    ObserverId id;
    std::string name;
    const void* object;
    Handler handler;
    std::atomic<bool> removed{false};
  };

  std::mutex mutex;
  std::vector<std::shared_ptr<Observer>> observers;
  ObserverId nextId = 1;
};

NotificationCenter::NotificationCenter() : impl_(std::make_unique<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;  // never destroyed: posts may come while exiting
  return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name, const void* object, Handler handler) {
  auto observer = std::make_shared<Impl::Observer>();
  observer->name = std::move(name);
  observer->object = object;
  observer->handler = std::move(handler);
  std::lock_guard lock(impl_->mutex);
  // Ids are assigned under the lock, so each center hands out increasing ids starting at 1.
  observer->id = impl_->nextId++;
  impl_->observers.push_back(observer);
  return observer->id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  std::shared_ptr<Impl::Observer> removed;  // its handler may be running: released by the last holder
  // Declared after `removed`, so the lock is released before the observer can be destroyed, and
  // whatever its handler's destruction does runs without the mutex held.
  std::lock_guard lock(impl_->mutex);
  auto& observers = impl_->observers;
  auto it = std::find_if(observers.begin(), observers.end(), [&](const auto& o) { return o->id == id; });
  if (it == observers.end()) return;
  (*it)->removed.store(true, std::memory_order_release);
  removed = std::move(*it);
  observers.erase(it);
}

void NotificationCenter::post(const std::string& name, const void* object, Value userInfo) {
  std::vector<std::shared_ptr<Impl::Observer>> matching;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& observer : impl_->observers) {
      // An observer added with name "" and object nullptr receives every post; one added with name
      // "x" and object p receives only posts of "x" from p.
      if (!observer->name.empty() && observer->name != name) continue;
      if (observer->object && observer->object != object) continue;
      matching.push_back(observer);
    }
  }
  Notification notification{name, object, std::move(userInfo)};
  // Outside the lock: handlers may post, add or remove observers.
  for (const auto& observer : matching) {
    // Pairs with the release store in removeObserver: an observer removed after the snapshot was
    // taken, even by an earlier handler in this same loop, is not called.
    if (observer->removed.load(std::memory_order_acquire)) continue;
    if (observer->handler) observer->handler(notification);
  }
}

}  // namespace hv
