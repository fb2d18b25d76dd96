/*
 * Checks the camera, microphone and speech permission answers of HVSystemPageServices against a
 * fake CaptureDevices and a VirtualClock, both made shared in SetUp and put back in TearDown. Each
 * test sets authorisation statuses and request answers on the fake. It then checks the boolean the
 * service returns, together with the resets and requests the fake recorded. No answer counts as a
 * yes unless the request grants it or the device was already authorised.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "hv/capture_devices.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"

namespace {

using hv::PrivacyService;

class PermissionsTest : public ::testing::Test {
 protected:
  HVSystemPageServices services{HVPageSession::current()};
  // The fixture keeps ownership here, so the installed device outlives every call; `devices` is
  // only a shorter way to reach it.
  std::shared_ptr<hv::CaptureDevices> owned = std::make_shared<hv::CaptureDevices>();
  hv::CaptureDevices& devices = *owned;
  // Captured at construction, before SetUp replaces the shared clock, so TearDown can put the real
  // one back.
  std::shared_ptr<hv::Clock> realClock = hv::Clock::sharedPtr();
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();

  void SetUp() override {
    hv::CaptureDevices::install(owned);
    hv::Clock::setShared(clock);
  }
  void TearDown() override {
    hv::Clock::setShared(realClock);
    hv::CaptureDevices::install(nullptr);
  }
};

TEST_F(PermissionsTest, AnAuthorisedDeviceAnswersYesWithoutResettingOrAsking) {
  devices.setAuthorizationStatus(PrivacyService::Microphone, hv::kAuthorizationAuthorized);
  EXPECT_TRUE(services.getMicrophoneAccess());
  EXPECT_TRUE(devices.resets().empty());
  EXPECT_TRUE(devices.requests().empty());
}

TEST_F(PermissionsTest, ANotGrantedDeviceIsResetAndAskedAndTheAnswerCounts) {
  struct Case {
    int before;
    std::optional<int> answer;
    bool granted;
  } cases[] = {{2, 3, true}, {2, 2, false}, {0, 1, false}, {1, 3, true}};
  for (const Case& c : cases) {
    // Clears the recorded resets and requests between cases, so each case can expect exactly one
    // of each.
    devices.reset();
    devices.setAuthorizationStatus(PrivacyService::Camera, c.before);
    devices.setRequestAnswer(PrivacyService::Camera, c.answer);
    EXPECT_EQ(services.getCameraAccess(), c.granted) << c.before;
    EXPECT_EQ(devices.resets(), std::vector<PrivacyService>{PrivacyService::Camera});
    EXPECT_EQ(devices.requests(), std::vector<PrivacyService>{PrivacyService::Camera});
  }
}

// The system answers on another thread while the request waits on the run loop.
class LateAnswer : public hv::CaptureDevices {
 public:
  // Kept so the destructor can join it; destroying a joinable std::thread calls std::terminate.
  std::thread answering;
  ~LateAnswer() override {
    if (answering.joinable()) answering.join();
  }
  // Returns at once and answers later from the new thread, so the service has to wait for a
  // callback that comes from off the main thread.
  void requestAccess(PrivacyService, std::function<void(int)> answer) override {
    answering = std::thread([answer] { answer(hv::kAuthorizationAuthorized); });
  }
};

TEST_F(PermissionsTest, AnAnswerFromAnotherThreadEndsTheWait) {
  // The real clock for this test only, so the wait runs in real time while the other thread
  // answers.
  hv::Clock::setShared(realClock);
  auto late = std::make_shared<LateAnswer>();
  // Replaces the fixture's device for this test; TearDown uninstalls it like any other.
  hv::CaptureDevices::install(late);
  EXPECT_TRUE(services.getMicrophoneAccess());
}

TEST_F(PermissionsTest, ARequestNobodyAnswersIsRefusedAfterTheWaitLimit) {
  devices.setRequestAnswer(PrivacyService::Microphone, std::nullopt);
  // The limit is in seconds of the shared clock: the test then checks that at least 30 passed on
  // the virtual clock before the refusal.
  services.setPermissionWaitLimit(30);
  const double start = clock->monotonic();
  EXPECT_FALSE(services.getMicrophoneAccess());
  EXPECT_GE(clock->monotonic() - start, 30);

  devices.setRequestAnswer(PrivacyService::SpeechRecognition, 7);  // an unknown state is no answer
  EXPECT_FALSE(services.requestUserForSpeechAccess());
}

TEST_F(PermissionsTest, SpeechAccessIsAskedOnlyWhenNotAuthorised) {
  devices.setAuthorizationStatus(PrivacyService::SpeechRecognition, hv::kAuthorizationAuthorized);
  EXPECT_TRUE(services.requestUserForSpeechAccess());
  EXPECT_TRUE(devices.requests().empty());
  // Status 1 is not authorised, so the service resets and asks; an answer of 3 then grants it.
  devices.setAuthorizationStatus(PrivacyService::SpeechRecognition, 1);
  devices.setRequestAnswer(PrivacyService::SpeechRecognition, 3);
  EXPECT_TRUE(services.requestUserForSpeechAccess());
  EXPECT_EQ(devices.resets(), std::vector<PrivacyService>{PrivacyService::SpeechRecognition});
}

}  // namespace
