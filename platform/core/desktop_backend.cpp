/*
 * Holds the installed desktop backend in a never-destroyed global under a mutex. Before install is
 * called, or after null is installed, a placeholder named "none" is used, and it throws when asked
 * for a web engine.
 */
#include "hv/desktop_backend.h"

#include <mutex>
#include <stdexcept>

namespace hv {
namespace {

// Before a backend is installed: records only.
class NoBackend final : public DesktopBackend {
 public:
  std::string name() const override { return "none"; }
  std::unique_ptr<WebEngine> createWebEngine(WebEngineClient&, const WebEngineSettings&) override {
    throw std::logic_error("no desktop backend installed: no web engine");
  }
};

std::mutex& backendMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<DesktopBackend>& installed() {
  // Heap-allocated and never freed, so the slot outlives static destruction.
  static auto* b = new std::shared_ptr<DesktopBackend>(std::make_shared<NoBackend>());
  return *b;
}

}  // namespace

DesktopBackend& DesktopBackend::current() {
  std::lock_guard lock(backendMutex());
  return *installed();
}

void DesktopBackend::install(std::shared_ptr<DesktopBackend> backend) {
  std::lock_guard lock(backendMutex());
  installed() = backend ? std::move(backend) : std::make_shared<NoBackend>();
}

}  // namespace hv
