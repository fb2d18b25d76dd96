#include "hv/accessibility.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace hv {
namespace {
std::atomic<Accessibility*> g_accessibility{nullptr};
}

Accessibility& Accessibility::shared() {
  Accessibility* installed = g_accessibility.load(std::memory_order_acquire);
  if (!installed) {
    std::fprintf(stderr, "hv::Accessibility used before a desktop backend installed it\n");
    std::abort();
  }
  return *installed;
}

void Accessibility::install(Accessibility& accessibility) {
  g_accessibility.store(&accessibility, std::memory_order_release);
}

}  // namespace hv
