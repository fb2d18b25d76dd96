#include "servers/HeartbeatPageHooks.h"

#include <mutex>

namespace {
// Never destroyed: socket threads still answer requests while the exit handlers run, and a
// provider destroyed under them would be called from freed memory.
std::mutex& providerMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<std::shared_ptr<HeartbeatPageHooks>(const void*)>& provider() {
  static auto* p = new std::function<std::shared_ptr<HeartbeatPageHooks>(const void*)>;
  return *p;
}
}  // namespace

std::shared_ptr<HeartbeatPageHooks> HeartbeatPageHooks::js(const void* sender) {
  std::function<std::shared_ptr<HeartbeatPageHooks>(const void*)> p;
  {
    std::lock_guard<std::mutex> lock(providerMutex());
    p = provider();
  }
  return p ? p(sender) : nullptr;
}

void HeartbeatPageHooks::setSharedProvider(
    std::function<std::shared_ptr<HeartbeatPageHooks>(const void* sender)> newProvider) {
  std::lock_guard<std::mutex> lock(providerMutex());
  provider() = std::move(newProvider);
}
