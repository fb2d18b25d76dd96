#include "servers/HeartbeatPageHooks.h"

#include <mutex>

namespace {
std::mutex& providerMutex() {
  static std::mutex m;
  return m;
}
std::function<std::shared_ptr<HeartbeatPageHooks>(const void*)>& provider() {
  static std::function<std::shared_ptr<HeartbeatPageHooks>(const void*)> p;
  return p;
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
