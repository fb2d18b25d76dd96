// The installed implementation of a desktop service that a backend provides. Internal to
// the platform layer.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace hv::detail {

template <typename Service>
class ServiceSlot {
 public:
  Service* get() const { return installed_.load(std::memory_order_acquire); }
  // Using a service before a backend installed it is a fault of the program's set-up, not
  // something to work around.
  Service& require(const char* name) const {
    Service* installed = get();
    if (!installed) {
      std::fprintf(stderr, "hv::%s used before a desktop backend installed it\n", name);
      std::abort();
    }
    return *installed;
  }
  void set(Service* service) { installed_.store(service, std::memory_order_release); }

 private:
  std::atomic<Service*> installed_{nullptr};
};

}  // namespace hv::detail
