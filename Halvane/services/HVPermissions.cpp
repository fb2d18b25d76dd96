// Camera, microphone and speech-recognition permissions. A permission that is not granted
// is reset first so that the system asks the test taker again; the wait for the answer
// spins the run loop, so the page and the timers go on meanwhile. An answer that never
// comes counts as refused once the wait limit has passed.
#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/desktop_services.h"
#include "hv/host_info.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"
#include "hv/user_defaults.h"
#include "services/HVPageRequests.h"
#include "services/HVServicePage.h"
#include "services/HVSystemPageServices.h"

namespace {

const char* resetName(hv::PrivacyService service) {
  switch (service) {
    case hv::PrivacyService::Camera: return "Camera";
    case hv::PrivacyService::Microphone: return "Microphone";
    case hv::PrivacyService::SpeechRecognition: return "SpeechRecognition";
  }
  return "";
}

const char* speechStateText(int state) {
  static const char* kTexts[] = {"Not determined", "Denied", "Restricted", "Authorized"};
  return state >= 0 && state <= 3 ? kTexts[state] : nullptr;
}

// The black window that covers the screen while the system asks for the microphone and
// speech recognition; it takes the keyboard so nothing behind it can be reached.
class SpeechCheckCoverWindow : public hv::Window {
 public:
  explicit SpeechCheckCoverWindow(hv::Rect rect) : hv::Window(std::string(), rect, hv::WindowStyle::Borderless) {
    setBackgroundColor(hv::Color::black());
    setHasShadow(false);
  }
  bool canBecomeKeyWindow() const override { return true; }
};

constexpr const char* kSpeechNeedsNewerSystem =
    "You must be running MacOS 11.4 or newer with Keyboard Dictation or Siri enabled in order to use Speech to Text.";

}  // namespace

// The limit is read under the same mutex in askAndWait, so it can be set from another thread while
// a request waits.
void HVSystemPageServices::setPermissionWaitLimit(double seconds) {
  std::lock_guard lock(mutex_);
  permissionWaitLimit_ = seconds;
}

std::optional<int> HVSystemPageServices::askAndWait(hv::PrivacyService service) {
  hv::CaptureDevices& devices = hv::CaptureDevices::shared();
  // A bundle without an identifier gives an empty string, which is passed to the reset as it is.
  const std::string bundleID = hv::Bundle::main().bundleIdentifier().value_or("");
  // A failed reset is only logged; the request below goes ahead either way, and the system may
  // then answer without asking again.
  if (hv::Status reset = devices.resetPermission(service, bundleID); !reset.ok())
    hv::SystemLog::log("Failed to  reset Permission {} {}", resetName(service), reset.error().description);

  struct Answer {
    std::atomic<bool> answered{false};
    std::atomic<int> state{0};
  };
  // The answer is shared with the callback, so the callback still writes into live memory if it
  // comes after the wait has given up; the atomics let the callback's thread and this one share
  // it.
  auto answer = std::make_shared<Answer>();
  const bool speech = service == hv::PrivacyService::SpeechRecognition;
  devices.requestAccess(service, [answer, speech](int state) {
    // A speech state outside the known ones never counts as an answer.
    if (speech) {
      // States 0 to 3 map to a text; any other state returns here, so the wait goes on as if no
      // answer had come.
      const char* text = speechStateText(state);
      if (!text) return;
      hv::SystemLog::log("Authorization status: {}", text);
    }
    answer->state = state;
    answer->answered = true;
  });
  double limit;
  {
    // The limit is copied once under the lock, so a change made during the wait applies only to
    // the next request.
    std::lock_guard lock(mutex_);
    limit = permissionWaitLimit_;
  }
  // Waits in whole seconds: a limit of 2.5 runs the loop three times (0, 1, 2 are below 2.5), and
  // a limit of 0 or less does not run it at all, so only an answer that came during requestAccess
  // counts.
  for (double waited = 0; !answer->answered && waited < limit; waited += 1) hv::RunLoop::current().runFor(1.0);
  if (!answer->answered) {
    HVLOG_INFO("No answer to the {} permission request", resetName(service));
    return std::nullopt;
  }
  return answer->state.load();
}

bool HVSystemPageServices::captureAccess(hv::PrivacyService service) {
  // An authorized service is neither reset nor asked about again.
  if (hv::CaptureDevices::shared().authorizationStatus(service) == hv::kAuthorizationAuthorized) return true;
  // No answer (nullopt) compares unequal to the authorized state, so a timeout counts as refused.
  return askAndWait(service) == hv::kAuthorizationAuthorized;
}

bool HVSystemPageServices::getMicrophoneAccess() { return captureAccess(hv::PrivacyService::Microphone); }
bool HVSystemPageServices::getCameraAccess() { return captureAccess(hv::PrivacyService::Camera); }

bool HVSystemPageServices::checkForSpeechRecognitionAccess() {
  // The raw state number is logged as it is, with no text.
  const int state = hv::CaptureDevices::shared().authorizationStatus(hv::PrivacyService::SpeechRecognition);
  hv::SystemLog::log("status {}", state);
  return state == hv::kAuthorizationAuthorized;
}

bool HVSystemPageServices::requestUserForSpeechAccess() {
  if (checkForSpeechRecognitionAccess()) return true;
  return askAndWait(hv::PrivacyService::SpeechRecognition) == hv::kAuthorizationAuthorized;
}

bool HVSystemPageServices::checkIsSiriAndDictationEnabled() {
  const hv::UserDefaults assistant("com.apple.assistant.support");
  // Either key being true counts as enabled.
  return assistant.boolForKey("Dictation Enabled") || assistant.boolForKey("Assistant Enabled");
}

hv::Rect HVSystemPageServices::notchDetection() {
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  // hasNotch_ is set to false on every call; the rect returned is the first screen's full frame,
  // or an empty rect when there are no screens.
  hasNotch_ = false;
  if (screens.empty()) return hv::Rect();
  return screens.front().frame;
}

bool HVSystemPageServices::checkForMicrophoneAndSpeechAccess() {
  std::shared_ptr<hv::Window> window = hv::Window::mainWindow();
  const int level = window ? window->level() : 0;
  HVLOG_INFO("Window {}", window ? window->title() : std::string("(null)"));
  HVLOG_INFO("browserWindow level {}", level);
  const hv::Rect coverRect = notchDetection();
  HVSettings& settings = HVSettings::settings();
  // When the settings' microphone check and the speech state both pass, no cover window is shown,
  // security stays as it is and nothing is asked.
  if (settings.checkMicrophonePermissions() && checkForSpeechRecognitionAccess()) return true;

  // The browser window goes 20 levels below its saved level so the cover window ordered to the
  // front sits above it; the saved level is put back after the requests.
  if (window) window->setLevel(level - 20);
  // A cover window left from an earlier call is closed before a new one replaces it.
  if (undercoverWindow_) undercoverWindow_->close();
  undercoverWindow_ = hv::Window::make<SpeechCheckCoverWindow>(coverRect);
  undercoverWindow_->makeKeyAndOrderFront();
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  std::shared_ptr<HVPageControls> controls = page ? page->services().controls : nullptr;
  // Security is off while the system asks and is turned on again with the settings' level,
  // whatever the answers were.
  if (controls) controls->disableSecurity();

  const bool microphone = getMicrophoneAccess();
  // Speech recognition is asked about only once the microphone is granted.
  const bool speech = microphone && requestUserForSpeechAccess();

  if (controls) controls->enableSecurity(static_cast<int32_t>(settings.securityLevel()));
  if (window) window->setLevel(level);
  // The cover window is only ordered out; it stays held in undercoverWindow_ until the next call
  // closes it.
  undercoverWindow_->orderOut();
  if (microphone && !speech) (void)requestUserForSpeechAccess();  // asked once more; the answer stays NO
  return microphone && speech;
}

bool HVSystemPageServices::enableSpeechRecognition() {
  const hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  // For 11.3 this is false, for 11.4 and 12.0 it is true.
  const bool recentEnough = os.major > 11 || (os.major == 11 && os.minor >= 4);
  if (recentEnough && checkIsSiriAndDictationEnabled()) return checkForMicrophoneAndSpeechAccess();
  // The message is shown both for an older system and for a recent system with Dictation and Siri
  // both off.
  HVPageRequests::showMessage(kSpeechNeedsNewerSystem);
  return false;
}
