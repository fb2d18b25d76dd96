// The simulated desktop as a backend: windows and views are records only, web views run on
// the simulated engine, alerts are answered from the desktop's scripted answers (the first
// button when none is queued) and recorded there, and the launch link is the desktop's.
#include <cstdlib>

#include "hv/alert.h"
#include "hv/application.h"
#include "hv/desktop_backend.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "sim_web_engine.h"
#include "simulated_workspace.h"

namespace hv {
namespace {

class SimulatedBackend final : public DesktopBackend {
 public:
  std::string name() const override { return "simulated"; }
  std::unique_ptr<WebEngine> createWebEngine(WebEngineClient& client, const WebEngineSettings& settings) override {
    return sim::makeSimWebEngine(client, settings);
  }
  void beep() override { SimDesktop::shared().beep(); }

  size_t runAlert(const Alert& alert, bool sheet, std::string* typedText) override {
    ShownAlert shown;
    shown.messageText = alert.messageText;
    shown.informativeText = alert.informativeText;
    shown.buttons = alert.buttons();
    shown.style = alert.alertStyle;
    shown.windowLevel = alert.windowLevel;
    shown.sheet = sheet;
    shown.hasTextField = alert.hasTextField;
    shown.text = typedText ? *typedText : std::string();
    return SimDesktop::shared().answerAlert(std::move(shown), typedText);
  }

  std::optional<std::string> takeLaunchURL() override { return SimDesktop::shared().takeLaunchURL(); }

  // HV_EXIT_AFTER_LAUNCH: a run that only checks the program starts ends right after.
  void applicationDidFinishLaunching(Application&) override {
    if (!std::getenv("HV_EXIT_AFTER_LAUNCH")) return;
    RunLoop::main().post([] {
      if (Application* app = Application::shared()) app->terminate();
    });
  }

  uint64_t modifierFlags() const override { return SimDesktop::shared().modifierFlags(); }
};

}  // namespace

void simulated::installDesktopBackend() { DesktopBackend::install(std::make_shared<SimulatedBackend>()); }

}  // namespace hv
