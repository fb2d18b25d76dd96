#include "lockdown/HVNonPermittedAppWindowController.h"

#include "core/ExitCode.h"
#include "core/HVPage.h"
#include "core/HVSettings.h"
#include "hv/bundle.h"
#include "hv/run_loop.h"
#include "hv/value.h"
#include "hv/view.h"
#include "hv/window.h"
#include "lockdown/HVProcessManager.h"

namespace {

constexpr int kWindowLevel = 81;
// One turn of the modal session: long enough for the user's clicks, short enough for the
// list to follow what quits.
constexpr double kModalStep = 0.25;

// A text of the string table with its one placeholder filled.
std::string localized(std::string_view key, std::string_view placeholder = {}, const std::string& value = {}) {
  std::string text = hv::Bundle::main().localizedString(key);
  if (!placeholder.empty())
    if (size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

HVNonPermittedAppWindowController::HVNonPermittedAppWindowController(std::shared_ptr<HVProcessManager> processManager)
    : processManager_(std::move(processManager)) {}

HVNonPermittedAppWindowController::~HVNonPermittedAppWindowController() {
  if (window_) window_->close();
}

void HVNonPermittedAppWindowController::makeWindow() {
  window_ = hv::Window::create(std::string(), hv::Rect{0, 0, 480, 200});
  auto line = [this](double y) {
    auto field = std::make_shared<hv::TextField>(hv::Rect{20, y, 440, 40});
    field->setEditable(false);
    field->setBordered(false);
    field->setDrawsBackground(false);
    window_->contentView()->addSubview(field);
    return field;
  };
  appsToQuitMessageTF_ = line(140);
  appsToQuitTF_ = line(80);
  appsToQuitCountTF_ = line(40);
}

std::string HVNonPermittedAppWindowController::appsToQuitText() const {
  return appsToQuitTF_ ? appsToQuitTF_->stringValue() : std::string();
}
std::string HVNonPermittedAppWindowController::appsToQuitCountText() const {
  return appsToQuitCountTF_ ? appsToQuitCountTF_->stringValue() : std::string();
}
std::string HVNonPermittedAppWindowController::messageText() const {
  return appsToQuitMessageTF_ ? appsToQuitMessageTF_->stringValue() : std::string();
}

void HVNonPermittedAppWindowController::displayModalWindow() {
  if (!window_) makeWindow();
  appsToQuitTF_->setStringValue(std::string());
  appsToQuitCountTF_->setStringValue(std::string());
  window_->setTitle(localized("Launching %@", "%@", HVSettings::settings().realAppName()));
  allNonPermittedApplicationsTerminated_ = false;
  modalAborted_ = false;
  appsToQuitMessageTF_->setStringValue(localized("NonPermitted Message"));
  window_->setLevel(kWindowLevel);
  window_->makeKeyAndOrderFront();

  while (!modalAborted_) {
    std::vector<NBProcess> apps;
    if (processManager_)
      if (std::optional<std::vector<NBProcess>> listed = processManager_->appsToQuitAtStartup()) apps = std::move(*listed);
    if (apps.empty()) {
      allNonPermittedApplicationsTerminated_ = true;
      break;
    }
    std::string names;
    for (const NBProcess& app : apps) names += (names.empty() ? "" : ", ") + app.appName;
    appsToQuitTF_->setStringValue(localized("Apps to Quit: %@", "%@", names));
    appsToQuitCountTF_->setStringValue(localized("Apps to Quit: %d", "%d", std::to_string(apps.size())));
    if (quitNonPermittedApps_) {
      for (const NBProcess& app : apps) {
        if (app.appName == "NotificationCent") continue;
        processManager_->quitNonPermittedAppsStillRunning({app});
        break;
      }
    }
    hv::RunLoop::current().runFor(kModalStep);
  }
  window_->orderOut();
}

void HVNonPermittedAppWindowController::continueAction() {
  continueButtonEnabled_ = false;
  quitNonPermittedApps_ = true;
}

void HVNonPermittedAppWindowController::cancelAction() {
  ExitCode::init().setExitCode(1);
  std::shared_ptr<HVPage> page = HVPage::makeNew();
  std::string description = page ? page->exitDescriptionForCode(1) : std::string();
  if (!description.empty())
    if (hv::Result<hv::Value> parsed = hv::Value::fromJSON(description); parsed.ok()) page->makeRegisterExitCallbacks(*parsed);
  modalAborted_ = true;
}
