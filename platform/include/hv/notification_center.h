// Named notifications between components, delivered synchronously on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hv/value.h"

namespace hv {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender's identity, compared by address
  Value userInfo;                // null or a dictionary
};

class NotificationCenter {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // An empty `name` observes every name; a null `object` observes every sender.
  ObserverId addObserver(std::string name, const void* object, Handler handler);
  void removeObserver(ObserverId id);
  // Handlers added during a post are called from the next post on. A removed handler is
  // not called again once removeObserver returned, also not later in a post that is under
  // way (a post on another thread may be calling it at that very moment).
  // Handlers run outside the center's lock and may post, add or remove observers.
  void post(const std::string& name, const void* object = nullptr, Value userInfo = Value());

  NotificationCenter();
  ~NotificationCenter();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv
