#include "support/hang_guard.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace hv::test {
namespace {

// The deadline of the current step, watched by a thread of its own. The time is the real clock
// on purpose: this bounds hangs, it decides no test. The state is never freed: the thread may
// still be watching while the test framework tears its listeners down at exit.
struct GuardState {
  int stepSeconds = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::string what;
  std::chrono::steady_clock::time_point deadline{};

  void step(std::string next) {
    std::lock_guard<std::mutex> lock(mutex);
    what = std::move(next);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stepSeconds);
    changed.notify_all();
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (deadline == std::chrono::steady_clock::time_point{}) {
        changed.wait(lock);
        continue;
      }
      auto current = deadline;
      if (changed.wait_until(lock, current) == std::cv_status::timeout && deadline == current)
        endHungProgram("no progress for " + std::to_string(stepSeconds) + " s while " + what);
    }
  }
};

class HangGuard : public testing::EmptyTestEventListener {
 public:
  explicit HangGuard(GuardState& state) : state_(state) {}

  void OnTestProgramStart(const testing::UnitTest&) override { state_.step("starting the test program"); }
  void OnTestSuiteStart(const testing::TestSuite& suite) override {
    state_.step(std::string("setting up ") + suite.name());
  }
  void OnTestStart(const testing::TestInfo& info) override {
    state_.step(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    state_.step(std::string("after ") + info.test_suite_name() + "." + info.name());
  }
  void OnTestSuiteEnd(const testing::TestSuite& suite) override {
    state_.step(std::string("tearing down ") + suite.name());
  }
  void OnTestProgramEnd(const testing::UnitTest&) override { state_.step("ending the test program (exit)"); }

 private:
  GuardState& state_;
};

GuardState* installed = nullptr;

}  // namespace

void installHangGuard(int stepSeconds) {
  if (const char* text = std::getenv("HV_TEST_STEP_SECONDS"); text && std::atoi(text) > 0) {
    stepSeconds = std::atoi(text);
  }
  static auto* state = new GuardState;
  state->stepSeconds = stepSeconds;
  installed = state;
  std::thread([] { state->watch(); }).detach();
  testing::UnitTest::GetInstance()->listeners().Append(new HangGuard(*state));
}

void madeProgress(const std::string& what) {
  if (installed) installed->step(what);
}

void endHungProgram(const std::string& what) {
  std::fprintf(stderr, "\nhang guard: %s: ending the test program\n", what.c_str());
  std::fflush(stderr);
  // Their destructors will not run: a child left behind would hold its ports and
  // descriptors, and its cores, after the program.
  hvtest::ChildProcess::killAllRunning();
  _exit(3);
}

}  // namespace hv::test
