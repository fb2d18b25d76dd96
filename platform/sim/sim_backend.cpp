// The simulated desktop as a backend: windows and views are records only, web views run on
// the simulated engine.
#include "hv/desktop_backend.h"
#include "hv/sim/desktop.h"
#include "sim_web_engine.h"

namespace hv {
namespace {

class SimulatedBackend final : public DesktopBackend {
 public:
  std::string name() const override { return "simulated"; }
  std::unique_ptr<WebEngine> createWebEngine(WebEngineClient& client, const WebEngineSettings& settings) override {
    return sim::makeSimWebEngine(client, settings);
  }
  void beep() override { SimDesktop::shared().beep(); }
};

}  // namespace

void installSimulatedDesktopBackend() { DesktopBackend::install(std::make_shared<SimulatedBackend>()); }

}  // namespace hv
