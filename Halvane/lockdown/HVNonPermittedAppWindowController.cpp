/*
 * Builds and runs the modal window that lists the applications to quit before the test.
 * displayModalWindow builds the window on first use. It then turns the run loop a quarter second
 * at a time, each turn re-reading the process manager's quit-at-launch list and refreshing the
 * names and count. The loop ends when the list is empty or Cancel sets modalAborted_. Continue
 * disables itself and sets a flag, so each later turn asks one listed application to quit. Cancel
 * sets exit code 1, hands the page's exit description to its exit callbacks, and ends the loop.
 */
#include "lockdown/HVNonPermittedAppWindowController.h"

#include "core/ExitCode.h"
#include "core/HVPage.h"
#include "core/HVSettings.h"
#include "hv/bundle.h"
#include "hv/desktop_services.h"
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
  // Only the first occurrence of the placeholder is replaced; a text without it comes back
  // unchanged.
  if (!placeholder.empty())
    if (size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

HVNonPermittedAppWindowController::HVNonPermittedAppWindowController(std::shared_ptr<HVProcessManager> processManager)
    : processManager_(std::move(processManager)) {}

HVNonPermittedAppWindowController::~HVNonPermittedAppWindowController() {
  // A click still on its way finds nothing to call.
  for (const auto& button : {continueButton_, cancelButton_})
    if (button) button->setAction(nullptr);
  if (window_) window_->close();
}

void HVNonPermittedAppWindowController::makeWindow() {
  // Centred on the main screen.
  hv::Rect frame{0, 0, 480, 220};
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  if (!screens.empty()) {
    const hv::Rect screen = screens[0].frame;
    // E.g. a 1440x900 screen at the origin gives x = (1440-480)/2 = 480 and y = (900-220)/2 = 340.
    frame.x = screen.x + (screen.width - frame.width) / 2;
    frame.y = screen.y + (screen.height - frame.height) / 2;
  }
  // The title stays empty here; displayModalWindow sets it on each run.
  window_ = hv::Window::create(std::string(), frame);
  // Each line is a read-only, borderless text field 440 wide without background, at the height
  // given.
  auto line = [this](double y) {
    auto field = std::make_shared<hv::TextField>(hv::Rect{20, y, 440, 40});
    field->setEditable(false);
    field->setSelectable(false);
    field->setBordered(false);
    field->setDrawsBackground(false);
    window_->contentView()->addSubview(field);
    return field;
  };
  appsToQuitMessageTF_ = line(160);
  appsToQuitTF_ = line(110);
  appsToQuitCountTF_ = line(70);
  auto button = [this](double x, void (HVNonPermittedAppWindowController::*action)()) {
    auto made = std::make_shared<hv::Button>(hv::Rect{x, 16, 110, 32});
    made->setBordered(true);
    made->setAlignment(hv::TextAlignment::Center);
    // The pointer to member lets one helper serve both buttons; the raw this is why the destructor
    // clears the actions.
    made->setAction([this, action] { (this->*action)(); });
    window_->contentView()->addSubview(made);
    return made;
  };
  cancelButton_ = button(234, &HVNonPermittedAppWindowController::cancelAction);
  continueButton_ = button(354, &HVNonPermittedAppWindowController::continueAction);
}

bool HVNonPermittedAppWindowController::continueButtonEnabled() const {
  // True before the window is built, since no button exists to be disabled yet.
  return !continueButton_ || continueButton_->isEnabled();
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
  // The window is built once and reused; the two list fields are cleared so a new run does not
  // show the last list.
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
    // Without a process manager, or when it returns no list, the list counts as empty and the run
    // ends at once with success.
    if (processManager_)
      if (std::optional<std::vector<NBProcess>> listed = processManager_->appsToQuitAtStartup())
        apps = std::move(*listed);
    if (apps.empty()) {
      allNonPermittedApplicationsTerminated_ = true;
      break;
    }
    std::string names;
    // E.g. Mail and Notes give "Mail, Notes".
    for (const NBProcess& app : apps) names += (names.empty() ? "" : ", ") + app.appName;
    appsToQuitTF_->setStringValue(localized("Apps to Quit: %@", "%@", names));
    appsToQuitCountTF_->setStringValue(localized("Apps to Quit: %d", "%d", std::to_string(apps.size())));
    continueButton_->setStringValue(localized("Continue"));
    cancelButton_->setStringValue(localized("Cancel"));
    // One application per turn: the first that is not NotificationCent gets a quit request, so the
    // list shrinks over later turns.
    if (quitNonPermittedApps_) {
      for (const NBProcess& app : apps) {
        if (app.appName == "NotificationCent") continue;
        processManager_->quitNonPermittedAppsStillRunning({app});
        break;
      }
    }
    // Button clicks and quits are handled during this step, before the list is read again.
    hv::RunLoop::current().runFor(kModalStep);
  }
  // Hidden, not closed, so a later run reuses the same window.
  window_->orderOut();
}

void HVNonPermittedAppWindowController::continueAction() {
  // Builds the window so the button exists even when the action is called before
  // displayModalWindow.
  if (!window_) makeWindow();
  continueButton_->setEnabled(false);
  quitNonPermittedApps_ = true;
}

void HVNonPermittedAppWindowController::cancelAction() {
  ExitCode::init().setExitCode(1);
  std::shared_ptr<HVPage> page = HVPage::makeNew();
  // Without a page, or with an empty or unparsable description, the callbacks are skipped, but the
  // loop still ends.
  std::string description = page ? page->exitDescriptionForCode(1) : std::string();
  if (!description.empty())
    if (hv::Result<hv::Value> parsed = hv::Value::fromJSON(description); parsed.ok())
      page->makeRegisterExitCallbacks(*parsed);
  // The loop sees this at its next turn, once the current run-loop step returns.
  modalAborted_ = true;
}
