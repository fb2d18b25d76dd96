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
  // Handlers added or removed during a post take effect for the next post.
  void post(const std::string& name, const void* object = nullptr, Value userInfo = Value());

  NotificationCenter();
  ~NotificationCenter();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv
