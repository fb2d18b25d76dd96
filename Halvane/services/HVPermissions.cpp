// Camera, microphone and speech-recognition permissions. A permission that is not granted
// is reset first so that the system asks the test taker again; the wait for the answer
// spins the run loop, so the page and the timers go on meanwhile. An answer that never
// comes counts as refused once the wait limit has passed.
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"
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

}  // namespace

void HVSystemPageServices::setPermissionWaitLimit(double seconds) {
  std::lock_guard lock(mutex_);
  permissionWaitLimit_ = seconds;
}

std::optional<int> HVSystemPageServices::askAndWait(hv::PrivacyService service) {
  hv::CaptureDevices& devices = hv::CaptureDevices::shared();
  const std::string bundleID = hv::Bundle::main().bundleIdentifier().value_or("");
  if (hv::Status reset = devices.resetPermission(service, bundleID); !reset.ok())
    hv::SystemLog::log("Failed to  reset Permission {} {}", resetName(service), reset.error().description);

  struct Answer {
    std::atomic<bool> answered{false};
    std::atomic<int> state{0};
  };
  auto answer = std::make_shared<Answer>();
  const bool speech = service == hv::PrivacyService::SpeechRecognition;
  devices.requestAccess(service, [answer, speech](int state) {
    // A speech state outside the known ones never counts as an answer.
    if (speech) {
      const char* text = speechStateText(state);
      if (!text) return;
      hv::SystemLog::log("Authorization status: {}", text);
    }
    answer->state = state;
    answer->answered = true;
  });
  double limit;
  {
    std::lock_guard lock(mutex_);
    limit = permissionWaitLimit_;
  }
  for (double waited = 0; !answer->answered && waited < limit; waited += 1) hv::RunLoop::current().runFor(1.0);
  if (!answer->answered) {
    HVLOG_INFO("No answer to the {} permission request", resetName(service));
    return std::nullopt;
  }
  return answer->state.load();
}

bool HVSystemPageServices::captureAccess(hv::PrivacyService service) {
  if (hv::CaptureDevices::shared().authorizationStatus(service) == hv::kAuthorizationAuthorized) return true;
  return askAndWait(service) == hv::kAuthorizationAuthorized;
}

bool HVSystemPageServices::getMicrophoneAccess() { return captureAccess(hv::PrivacyService::Microphone); }
bool HVSystemPageServices::getCameraAccess() { return captureAccess(hv::PrivacyService::Camera); }

bool HVSystemPageServices::checkForSpeechRecognitionAccess() {
  const int state = hv::CaptureDevices::shared().authorizationStatus(hv::PrivacyService::SpeechRecognition);
  hv::SystemLog::log("status {}", state);
  return state == hv::kAuthorizationAuthorized;
}

bool HVSystemPageServices::requestUserForSpeechAccess() {
  if (checkForSpeechRecognitionAccess()) return true;
  return askAndWait(hv::PrivacyService::SpeechRecognition) == hv::kAuthorizationAuthorized;
}
