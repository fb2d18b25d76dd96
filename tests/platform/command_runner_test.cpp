/*
 * Checks CommandRunner, which runs programs from argument vectors, launches detached children, and
 * sends chosen program names to registered handlers instead of the host. The real runs cover
 * captured output, exit status, signals, environment edits, working folder, large input, and
 * time-outs that kill the child's whole group. The handler tests cover how names and paths match,
 * the history kept of every attempt, made-up pids for simulated launches, and asynchronous runs
 * whose completion arrives on a dispatch queue. processEnds reads the /proc stat file to see
 * whether a grandchild has ended.
 */
#include "hv/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "hv/dispatch.h"
#include "hv/files.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace {

using hv::Command;
using hv::CommandResult;
using hv::CommandRunner;
using hv::SimulatedInvocation;

// Whether a process is gone (or only a zombie), waiting for its end up to the hang guard.
bool processEnds(pid_t pid) {
  // The state letter comes one space after the closing parenthesis of the command name. A missing
  // stat file means the process is gone, and Z means only a zombie is left. Searching for the last
  // ')' copes with names that themselves contain parentheses.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(hvtest::kHangGuardSeconds);
  for (;;) {
    auto stat = hv::files::readText("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

TEST(CommandRunnerTest, RunsRealProgramsWithArgumentVectors) {
  CommandRunner runner;
  // A value with shell metacharacters stays one argument.
  auto r = runner.run(Command("printf", {"%s|%s\n", "a b; rm -rf /tmp/x", "$(echo hi)"}));
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->standardOutput, "a b; rm -rf /tmp/x|$(echo hi)\n");

  auto failing = runner.run(Command("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->exitStatus, 3);
  EXPECT_FALSE(failing->succeeded());
  EXPECT_EQ(failing->standardOutput, "out\n");
  EXPECT_EQ(failing->standardError, "err\n");

  // A program that cannot be found fails the run itself with ENOENT instead of giving a result
  // with an exit status. A bare name that is not on the search path fails the same way.
  auto missing = runner.run(Command("/nonexistent/tool"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(runner.run(Command("no-such-program-hv")));
}

TEST(CommandRunnerTest, EnvironmentWorkingFolderAndInput) {
  CommandRunner runner;
  hvtest::TempDir dir;
  ::setenv("HV_RUNNER_REMOVED", "x", 1);
  // The shell prints its folder, then the set variable and the removed one with a fallback, then
  // copies its input through cat.
  Command c("/bin/sh", {"-c", "pwd; echo \"$HV_RUNNER_SET-${HV_RUNNER_REMOVED:-gone}\"; cat"});
  c.environment["HV_RUNNER_SET"] = "set";
  // nullopt removes a variable inherited from this process, so the shell sees it as unset and
  // prints gone.
  c.environment["HV_RUNNER_REMOVED"] = std::nullopt;
  c.workingDirectory = dir.path().string();
  // The output matches only if all 200000 bytes reach cat and come back while the output is being
  // read.
  c.standardInput = std::string(200000, 'i');  // more than a pipe holds
  auto r = runner.run(c);
  ::unsetenv("HV_RUNNER_REMOVED");
  ASSERT_TRUE(r);
  std::string expected = dir.path().string() + "\nset-gone\n" + std::string(200000, 'i');
  EXPECT_EQ(r->standardOutput, expected);

  Command clean("/usr/bin/env");
  // With clearEnvironment nothing is inherited, so env prints only the one variable set on the
  // command.
  clean.clearEnvironment = true;
  clean.environment["ONLY"] = "1";
  EXPECT_EQ(runner.run(clean)->standardOutput, "ONLY=1\n");
}

TEST(CommandRunnerTest, TimeOutKillsTheChildAndItsGroup) {
  CommandRunner runner;
  hvtest::TempDir dir;
  std::string pidFile = (dir / "grandchild").string();
  // The shell starts a 60-second sleep in the background, writes its pid to the file and waits, so
  // only the time-out can end it early.
  Command c("/bin/sh", {"-c", "sleep 60 & echo $! > '" + pidFile + "'; wait"});
  c.timeout = 0.3;
  auto start = std::chrono::steady_clock::now();
  auto r = runner.run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  // A timed-out child is reported as ended by SIGKILL.
  EXPECT_EQ(r->terminationSignal, SIGKILL);
  // Ended by the time-out, not by the command: well before its own end, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The grandchild in the child's group is killed too.
  auto grandchild = hv::files::readText(pidFile);
  ASSERT_TRUE(grandchild);
  // processEnds waits up to the hang guard, so a kill that is still landing does not fail the
  // check.
  EXPECT_TRUE(processEnds(std::stoi(*grandchild)));

  auto signalled = runner.run(Command("/bin/sh", {"-c", "kill -TERM $$"}));
  EXPECT_EQ(signalled->terminationSignal, SIGTERM);
  // A child ended by a signal reports -1 as its exit status and the signal separately.
  EXPECT_EQ(signalled->exitStatus, -1);
  EXPECT_FALSE(signalled->timedOut);
}

TEST(CommandRunnerTest, DetachedLaunchReturnsAtOnceAndSignalsOnlyItsOwnChildren) {
  CommandRunner runner;
  hvtest::TempDir dir;
  std::string out = (dir / "out.log").string();
  // launchDetached returns the pid while the sleep is still running.
  auto pid = runner.launchDetached(Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(pid) << pid.error().description;
  EXPECT_TRUE(runner.isRunning(*pid));
  EXPECT_EQ(runner.exitStatusOf(*pid), std::nullopt);
  ASSERT_TRUE(runner.signal(*pid, SIGTERM));
  // waitForExit gives -1 for a child ended by a signal, as run does.
  EXPECT_EQ(runner.waitForExit(*pid, hvtest::kHangGuardSeconds), -1);
  EXPECT_FALSE(runner.isRunning(*pid));
  // A finished child and any process it did not start are refused.
  EXPECT_FALSE(runner.signal(*pid, SIGTERM));
  // Pid 1 was not launched by this runner, so signal refuses it with EPERM.
  auto foreign = runner.signal(1, SIGTERM);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, EPERM);

  // The second argument is a file that receives the child's output. The test reads it back below,
  // once the child has exited with 4.
  auto quick = runner.launchDetached(Command("/bin/sh", {"-c", "echo started; exit 4"}), out);
  ASSERT_TRUE(quick);
  EXPECT_EQ(runner.waitForExit(*quick, hvtest::kHangGuardSeconds), 4);
  EXPECT_EQ(runner.exitStatusOf(*quick), 4);
  EXPECT_EQ(*hv::files::readText(out), "started\n");
}

TEST(CommandRunnerTest, RoutesRegisteredProgramsToTheirHandlers) {
  CommandRunner runner;
  std::vector<SimulatedInvocation> seen;
  // A handler keyed by a bare name also catches that name under system folders, such as
  // /usr/bin/defaults below.
  runner.registerSimulated("defaults", [&](const SimulatedInvocation& call) {
    seen.push_back(call);
    CommandResult r;
    r.standardOutput = "1\n";
    return r;
  });
  runner.registerSimulated("/bin/launchctl", [](const SimulatedInvocation&) {
    CommandResult r;
    r.exitStatus = 5;
    return r;
  });

  auto a = runner.run(Command("defaults", {"read", "com.apple.dock", "autohide"}));
  auto b = runner.run(Command("/usr/bin/defaults", {"write", "com.apple.dock", "autohide", "-bool", "false"}));
  auto c = runner.run(Command("/bin/launchctl", {"load", "/x y/agent.plist"}));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->standardOutput, "1\n");
  EXPECT_EQ(c->exitStatus, 5);
  // Only the two defaults calls reach this handler, because the launchctl call goes to its own
  // handler.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].program, "/usr/bin/defaults");
  EXPECT_EQ(seen[1].arguments, (std::vector<std::string>{"write", "com.apple.dock", "autohide", "-bool", "false"}));
  EXPECT_TRUE(runner.isSimulated("defaults"));
  EXPECT_TRUE(runner.isSimulated("/usr/sbin/defaults"));
  // A user's own program of the same name elsewhere is not the desktop's tool.
  EXPECT_FALSE(runner.isSimulated("/home/u/bin/defaults"));
  EXPECT_FALSE(runner.isSimulated("launchctl"));  // registered by exact path only

  auto history = runner.history();
  // The history holds all three calls in order. Simulated calls are marked as such and carry the
  // handler's exit status.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2].program, "/bin/launchctl");
  EXPECT_EQ(history[2].arguments, (std::vector<std::string>{"load", "/x y/agent.plist"}));
  EXPECT_TRUE(history[2].simulated);
  EXPECT_EQ(history[2].exitStatus, 5);

  runner.unregisterSimulated("defaults");
  EXPECT_FALSE(runner.isSimulated("defaults"));
}

TEST(CommandRunnerTest, DesktopToolsWithoutAHandlerAreNeverRunOnTheHost) {
  CommandRunner runner;
  // None of these has a handler, so each is refused with ENOENT and a not found message instead of
  // running on the host.
  for (const char* program : {"killall", "/usr/bin/killall", "pkill", "osascript", "launchctl", "/usr/bin/tccutil",
                              "/usr/libexec/PlistBuddy", "defaults"}) {
    auto r = runner.run(Command(program, {"Dock"}));
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().code, ENOENT) << program;
    EXPECT_NE(r.error().description.find("not found"), std::string::npos);
  }
  auto detached = runner.launchDetached(Command("open", {"-a", "Finder"}));
  EXPECT_FALSE(detached);
  // Every attempt is on record.
  EXPECT_EQ(runner.history().size(), 9u);
  EXPECT_EQ(runner.history()[0].exitStatus, std::nullopt);
}

TEST(CommandRunnerTest, SimulatedDetachedLaunchAndAsyncRun) {
  CommandRunner runner;
  std::atomic<int> calls{0};
  runner.registerSimulated("osascript", [&](const SimulatedInvocation& call) {
    ++calls;
    CommandResult r;
    r.standardOutput = call.standardInput.value_or("");
    return r;
  });
  // A simulated launch runs the handler at once and returns a made-up pid of 1000000 or more.
  // isRunning then reports it as finished with status 0, and signal refuses it.
  auto pid = runner.launchDetached(Command("osascript", {"-e", "x"}));
  ASSERT_TRUE(pid);
  EXPECT_GE(*pid, 1000000);
  EXPECT_FALSE(runner.isRunning(*pid));
  EXPECT_EQ(runner.exitStatusOf(*pid), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(runner.signal(*pid, SIGTERM));

  auto queue = hv::DispatchQueue::createSerial("runner-test");
  std::promise<std::pair<bool, std::string>> promise;
  Command script("osascript");
  script.standardInput = "tell application \"Finder\" to launch";
  // The completion records whether it runs on the given queue, and either the output or the error
  // text. The handler echoes standard input, so the script text comes back as output.
  runner.runAsync(script, queue, [&](hv::Result<CommandResult> r) {
    promise.set_value({queue->isCurrent(), r ? r->standardOutput : r.error().description});
  });
  auto future = promise.get_future();
  // The hang guard bounds the wait, so a completion that never arrives fails the test instead of
  // blocking it.
  ASSERT_EQ(future.wait_for(std::chrono::duration<double>(hvtest::kHangGuardSeconds)), std::future_status::ready);
  auto [onQueue, output] = future.get();
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(output, "tell application \"Finder\" to launch");
}

TEST(CommandRunnerTest, SharedRunnerCanBeReplaced) {
  auto mine = std::make_shared<CommandRunner>();
  CommandRunner::setShared(mine);
  EXPECT_EQ(&CommandRunner::shared(), mine.get());
  // Setting null drops the custom runner, and shared then gives a different one.
  CommandRunner::setShared(nullptr);
  EXPECT_NE(&CommandRunner::shared(), mine.get());
}

}  // namespace
