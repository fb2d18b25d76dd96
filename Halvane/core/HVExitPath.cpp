/*
 * Keeps the application layer's exit-path provider behind a mutex; current() copies the provider
 * under the lock and calls it after unlocking, so a provider that itself calls current() or
 * setProvider() cannot deadlock.
 */
#include "core/HVExitPath.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
std::function<std::shared_ptr<HVExitPath>()>& provider() {
  static auto* made = new std::function<std::shared_ptr<HVExitPath>()>();
  return *made;
}

}  // namespace

std::shared_ptr<HVExitPath> HVExitPath::current() {
  std::function<std::shared_ptr<HVExitPath>()> answer;
  {
    std::lock_guard lock(g_mutex);
    answer = provider();
  }
  return answer ? answer() : nullptr;
}

void HVExitPath::setProvider(std::function<std::shared_ptr<HVExitPath>()> made) {
  std::lock_guard lock(g_mutex);
  provider() = std::move(made);
}
