/*
 * A mutex-guarded record of camera, microphone and speaker lists and one authorization state per
 * privacy service. Setters fill it in and getters return copies. requestAccess and resetPermission
 * log each call and change the state, and a preset answer decides what a request grants. reset()
 * empties everything back to its initial state.
 */
#include "hv/capture_devices.h"

#include <optional>

namespace hv {

namespace {

// The service's value indexes states_ and answers_.
int index(PrivacyService s) { return static_cast<int>(s); }

}  // namespace

std::vector<CaptureDevice> CaptureDevices::cameras() const {
  std::lock_guard lock(mutex_);
  return cameras_;
}
std::vector<CaptureDevice> CaptureDevices::microphones() const {
  std::lock_guard lock(mutex_);
  return microphones_;
}
std::vector<CaptureDevice> CaptureDevices::speakers() const {
  std::lock_guard lock(mutex_);
  return speakers_;
}
int CaptureDevices::authorizationStatus(PrivacyService service) const {
  std::lock_guard lock(mutex_);
  return states_[index(service)];
}

// Every request is logged; with no preset answer the state stays as it is and the callback never
// runs.
void CaptureDevices::requestAccess(PrivacyService service, std::function<void(int)> answer) {
  std::optional<int> state;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(service);
    state = answers_[index(service)];
    if (state) states_[index(service)] = *state;
  }
  // The callback runs after the lock is released, so it may call back into this object.
  if (state && answer) answer(*state);
}

Status CaptureDevices::resetPermission(PrivacyService service, const std::string&) {
  std::lock_guard lock(mutex_);
  resets_.push_back(service);
  // The second argument is ignored; the service returns to not determined.
  states_[index(service)] = kAuthorizationNotDetermined;
  return Status::success();
}

void CaptureDevices::setCameras(std::vector<CaptureDevice> d) {
  std::lock_guard lock(mutex_);
  cameras_ = std::move(d);
}
void CaptureDevices::setMicrophones(std::vector<CaptureDevice> d) {
  std::lock_guard lock(mutex_);
  microphones_ = std::move(d);
}
void CaptureDevices::setSpeakers(std::vector<CaptureDevice> d) {
  std::lock_guard lock(mutex_);
  speakers_ = std::move(d);
}
void CaptureDevices::setAuthorizationStatus(PrivacyService s, int state) {
  std::lock_guard lock(mutex_);
  states_[index(s)] = state;
}
void CaptureDevices::setRequestAnswer(PrivacyService s, std::optional<int> state) {
  std::lock_guard lock(mutex_);
  answers_[index(s)] = state;
}
std::vector<PrivacyService> CaptureDevices::resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}
std::vector<PrivacyService> CaptureDevices::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
void CaptureDevices::reset() {
  std::lock_guard lock(mutex_);
  cameras_.clear();
  microphones_.clear();
  speakers_.clear();
  // Zeroes the three state slots and clears their preset answers.
  for (int i = 0; i < 3; ++i) {
    states_[i] = 0;
    answers_[i].reset();
  }
  resets_.clear();
  requests_.clear();
}

}  // namespace hv
