/*
 * Holds the shared page object and the factory for new ones in a single mutex-guarded registry
 * that is never destroyed; makeNew copies the maker under the lock and calls it after unlocking,
 * so a maker may itself call current() or setCurrent().
 */
#include "core/HVPage.h"

#include <mutex>
#include <utility>

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<HVPage> current;
  std::function<std::shared_ptr<HVPage>()> maker;
};

Registry& registry() {
  static auto* made = new Registry();  // used by objects destroyed at exit
  return *made;
}

}  // namespace

std::shared_ptr<HVPage> HVPage::current() {
  std::lock_guard lock(registry().mutex);
  return registry().current;
}

void HVPage::setCurrent(std::shared_ptr<HVPage> page) {
  std::lock_guard lock(registry().mutex);
  registry().current = std::move(page);
}

std::shared_ptr<HVPage> HVPage::makeNew() {
  std::function<std::shared_ptr<HVPage>()> maker;
  {
    std::lock_guard lock(registry().mutex);
    maker = registry().maker;
  }
  return maker ? maker() : nullptr;
}

void HVPage::setMaker(std::function<std::shared_ptr<HVPage>()> maker) {
  std::lock_guard lock(registry().mutex);
  registry().maker = std::move(maker);
}
