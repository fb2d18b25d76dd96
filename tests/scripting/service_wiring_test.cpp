// The program's own wiring answers every page name from a real service: no family is a
// stand-in, and calling each name of the vocabulary on each of its paths (bridge, prompt,
// legacy window object) reaches no recording stand-in. The walk runs in a child process:
// real services change process-wide state (settings, lockdown, timers) as they would in a
// run, and none of that may leak into the other tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "app/HVServiceWiring.h"
#include "hv/capture_devices.h"
#include "page_fixture.h"
#include "scripting/HVPageVocabulary.h"
#include "services/HVApplicationChannels.h"
#include "services/HVLockdownControls.h"
#include "services/HVPageMediaCalls.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "support/call_recorder.h"
#include "support/lockdown_stand_ins.h"
#include "support/page_service_stand_ins.h"
#include "support/prompt_commands.h"

namespace {

using pagetest::kAllowedFrame;

// Names whose job is to end the run or to wait for the page's audio: their paths are
// covered by the exit and audio tests; here they would end or stall the walk.
const std::set<std::string> kEndsOrWaits{"CloseBrowser", "CloseWindow",        "ExitHalvane",
                                         "WaitAudio",    "RestartApplication", "KillApplication"};

// The name being called, for the hang guard.
const char* volatile currentName = "";

void reportHang(int) {
  const char* name = currentName;
  (void)!write(2, "hung in ", 8);
  (void)!write(2, name, std::strlen(name));
  (void)!write(2, "\n", 1);
  _exit(2);
}

class ServiceWiringTest : public pagetest::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    HVInstallLockdownWatchers();
    page->setServices(HVRealPageServices(HVPageSession::current()));
  }
  void TearDown() override {
    HVInstallStandInPageServices();
    HVInstallLockdownStandIns();
    PageFixture::TearDown();
  }

  // Calls `row` on every path it exists on with empty arguments; false when it reached a
  // stand-in (the name is printed).
  bool callEveryPath(const HVPageName& row) {
    const size_t before = HVPageServiceRecorder::shared().calls().size() + HVCallRecorder::shared().calls().size();
    hv::Array arguments(static_cast<size_t>(row.arity), hv::Value(""));
    std::string defaultText;
    for (int i = 1; i < row.arity; ++i) defaultText += "$$";
    if (row.paths & kPathBridge) callBridge(row.name, request(arguments));
    if (row.paths & kPathPrompt)
      (void)hvtest::answerPrompt(
          *page, {std::string("external:") + row.name, defaultText, kAllowedFrame, HVPromptOrigin::MainView, {}});
    if (row.paths & kPathLegacy) (void)page->callFromWebScript(row.name, arguments, kAllowedFrame);
    const size_t after = HVPageServiceRecorder::shared().calls().size() + HVCallRecorder::shared().calls().size();
    if (after == before) return true;
    std::fprintf(stderr, "%s reached a stand-in\n", row.name);
    return false;
  }
};

TEST_F(ServiceWiringTest, EveryFamilyIsARealService) {
  const HVPageServices& services = page->services();
  EXPECT_TRUE(std::dynamic_pointer_cast<HVPagePrintingDataServices>(services.data));
  EXPECT_TRUE(std::dynamic_pointer_cast<HVApplicationChannels>(services.applications));
  EXPECT_TRUE(std::dynamic_pointer_cast<HVSystemPageServices>(services.system));
  EXPECT_TRUE(std::dynamic_pointer_cast<HVPageMediaCalls>(services.media));
  EXPECT_TRUE(std::dynamic_pointer_cast<HVLockdownControls>(services.controls));
  EXPECT_FALSE(std::dynamic_pointer_cast<HVStandInEventSources>(HVPageEventSources::shared()));
}

TEST_F(ServiceWiringTest, EveryPageNameOnEveryPathAnswersFromARealService) {
  // A fresh process runs the walk: no thread or queued work of earlier tests comes along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HVPageServiceRecorder::shared().clear();
        HVCallRecorder::shared().clear();
        // The test taker granted the devices, so the access names answer without asking.
        for (auto service :
             {hv::PrivacyService::Microphone, hv::PrivacyService::Camera, hv::PrivacyService::SpeechRecognition})
          hv::CaptureDevices::shared().setAuthorizationStatus(service, hv::kAuthorizationAuthorized);
        // Only a guard against a name that waits for ever (generous: a loaded machine is slow).
        std::signal(SIGALRM, reportHang);
        alarm(300);
        int standIns = 0;
        for (const HVPageName& row : HVPageVocabulary()) {
          currentName = row.name;
          if (!kEndsOrWaits.count(row.name) && !callEveryPath(row)) ++standIns;
        }
        std::fflush(stderr);
        std::_Exit(standIns == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ServiceWiringTest, TheNamesThatOnceFellBackAnswerByValue) {
  hvtest::PromptAnswer secure =
      hvtest::answerPrompt(*page, {"external:IsSecure", "", kAllowedFrame, HVPromptOrigin::MainView, {}});
  EXPECT_TRUE(secure.isCommand);
  EXPECT_EQ(secure.text, "1");
  const std::vector<hv::Value> answers = callBridge("IsSecure", request({}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["responseData"]["result"], hv::Value(true));
}

TEST(ServiceWiringDeathTest, AnUnwiredFamilyEndsTheProgramSayingWhich) {
  EXPECT_DEATH(
      {
        HVPageServices services = HVStandInPageServices();
        services.system = nullptr;
        HVPageServices::install(services);
        (void)HVPageServices::installed();
      },
      "no page system service wired");
  EXPECT_DEATH(
      {
        HVPageEventSources::setShared(nullptr);
        (void)HVPageEventSources::shared();
      },
      "no page event source wired");
}

}  // namespace
