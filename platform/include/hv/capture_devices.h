// The attached cameras, microphones and speakers, and the system's privacy answers for
// capture and speech recognition. Linux has neither the device catalogue a Mac keeps nor
// its privacy database, so the standard implementation holds what the desktop (or a
// test) sets; a backend that knows better installs its own. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/installable.h"

namespace hv {

// Four-character transport codes.
constexpr uint32_t kTransportBuiltIn = 1651274862;  // "bltn"
constexpr uint32_t kTransportUSB = 1970496032;      // "usb "

struct CaptureDevice {
  std::string name;
  std::string uniqueID;
  std::string modelID;
  // "BuiltInWideAngleCamera", "BuiltInMicrophone", "External", ...
  std::string deviceType;
  uint32_t transportType = 0;
  // Speakers: whether the device has output streams.
  bool hasOutput = true;
};

enum class PrivacyService { Camera, Microphone, SpeechRecognition };

// Authorisation states as the system numbers them; only Authorized grants.
constexpr int kAuthorizationNotDetermined = 0;
constexpr int kAuthorizationAuthorized = 3;

class CaptureDevices : public Installable<CaptureDevices> {
 public:
  virtual ~CaptureDevices() = default;

  virtual std::vector<CaptureDevice> cameras() const;
  virtual std::vector<CaptureDevice> microphones() const;
  virtual std::vector<CaptureDevice> speakers() const;
  virtual int authorizationStatus(PrivacyService service) const;
  // Asks the user; `answer` gets the new state, on any thread, or never when nobody answers.
  virtual void requestAccess(PrivacyService service, std::function<void(int state)> answer);
  // Forgets the earlier answer so that the next request asks again.
  virtual Status resetPermission(PrivacyService service, const std::string& bundleIdentifier);

  // ---- the standard implementation's state
  void setCameras(std::vector<CaptureDevice> devices);
  void setMicrophones(std::vector<CaptureDevice> devices);
  void setSpeakers(std::vector<CaptureDevice> devices);
  void setAuthorizationStatus(PrivacyService service, int state);
  // What a request answers: a state, or nothing (the request stays unanswered).
  void setRequestAnswer(PrivacyService service, std::optional<int> state);
  // The services reset and asked, oldest first.
  std::vector<PrivacyService> resets() const;
  std::vector<PrivacyService> requests() const;
  void reset();

 private:
  mutable std::mutex mutex_;
  std::vector<CaptureDevice> cameras_, microphones_, speakers_;
  int states_[3] = {0, 0, 0};
  std::optional<int> answers_[3];
  std::vector<PrivacyService> resets_, requests_;
};

}  // namespace hv
