// The display goes away during the program's start, at chosen steps of it: the program bundle
// runs on a display of its own, a proxy in front of an Xvfb that hangs up on the program at a
// chosen request (tests/gtk/x_proxy.h), or when the start has reached a step the test sees
// from outside. Whatever the step, the run ends through its own path: it ends by itself,
// saying why in the system log, and leaves the desktop's preferences as they were, with no
// restore file and no relaunch guard.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/fake_service/fake_provider_service.h"
#include "gtk/toolkit_leaks.h"
#include "gtk/x_proxy.h"
#include "gtk/xvfb_server.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/value.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/hang_guard.h"
#include "support/real_desktop.h"
#include "support/started_past_the_internet_check.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace {

namespace fs = std::filesystem;
using hvtest::FakeProviderService;
using hvtest::XProxy;

constexpr double kBound = hvtest::kHangGuardSeconds;  // a hang guard only

std::optional<hv::Value> readPlist(const fs::path& path) {
  hv::Result<hv::Data> bytes = hv::files::readFile(path.string());
  if (!bytes.ok()) return std::nullopt;
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
  return value.ok() ? std::optional<hv::Value>(*value) : std::nullopt;
}

// The desktop features a lockdown switches off.
const hv::Dictionary kDock{{"wvous-tl-corner", 2}, {"showAppExposeGestureEnabled", true}, {"autohide", false}};

// The bundle in a home of its own, against the loopback service and its exam page.
class StartRun {
 public:
  StartRun() {
    const fs::path built = fs::path(HV_BUILD_DIR) / "Halvane.app";
    hv::Result<hv::CommandResult> linked =
        hv::CommandRunner::shared().run(hv::Command("cp", {"-al", built.string(), bundle_.string()}));
    if (!fs::exists(built / "Contents/MacOS/Halvane") || !linked.ok() || !linked->succeeded()) {
      problem_ = "the program is not built in this tree, or cannot be linked into the home (" + built.string() + ")";
      return;
    }
    const std::string identity = "PRG-ENV-INST-CAND";
    if (::setxattr(bundle_.c_str(), "user.com.apple.application-instance", identity.data(), identity.size(), 0) != 0) {
      problem_ =
          std::string("the home takes no launch attribute (") + std::strerror(errno) + "): TMPDIR chooses another";
      return;
    }
    const fs::path settingsFile = bundle_ / "Contents/Resources/Settings.plist";
    std::optional<hv::Value> settings = readPlist(settingsFile);
    std::optional<hv::Value> monitor =
        readPlist(bundle_ / "Contents/MacOS/Halvane Monitor.app/Contents/Resources/Settings.plist");
    if (!settings || !monitor) {
      problem_ = "the bundle's settings cannot be read";
      return;
    }
    auto text = [](const hv::Value& dict, const char* key) { return dict[key].stringValue().value_or(""); };
    FakeProviderService::Secrets secrets;
    secrets.shared = text(*settings, "ServiceSharedSecret");
    secrets.cep = text(*settings, "ServiceCEPSecret");
    secrets.salt = text(*settings, "hashSalt");
    if (secrets.salt.empty()) secrets.salt = secrets.shared;
    secrets.logSalt = text(*monitor, "LogUploadSalt");
    service_ = std::make_unique<FakeProviderService>(secrets, hvtest::TestCertificates::shared());
    service_->setPage("/exam/start", "<html><body style='background:#1b5e20'>exam</body></html>");
    service_->setConfiguration(
        hv::Dictionary{{"HomePage", service_->plainBaseUrl() + "/exam/start"},
                       {"LoggingEnabled", true},
                       {"LogLevel", 1},
                       {"HalvaneEngineId", 7},
                       {"Properties", hv::Dictionary{{"LogEndpoint", service_->logUploadUrl()}}}});
    // The bundle's own settings point at the service (a new file: the old one is linked).
    (*settings)["RemoteConfigURL"] = service_->configurationUrl();
    (void)hv::files::writeFile(settingsFile.string() + ".new", settings->toXMLPropertyList());
    fs::rename(settingsFile.string() + ".new", settingsFile);
    fs::create_directories(dockFile().parent_path());
    (void)hv::files::writeFile(dockFile().string(), hv::Value(kDock).toXMLPropertyList());
  }

  const std::string& problem() const { return problem_; }
  FakeProviderService& service() { return *service_; }
  fs::path restoreFile() const { return home_ / "Library/Application Support/ORN/restoreFile.plist"; }
  std::string systemLog() const { return hvtest::readWholeFile(home_ / "Library/Logs/system.log"); }

  // One start on `display`: its process.
  std::unique_ptr<hvtest::ChildProcess> start(const std::string& display) {
    // An offline start before this one wrote its own.
    (void)hv::files::removeIfExists((home_ / "exit-code.txt").string());
    const fs::path leaks = home_ / "toolkit-leaks.txt";
    std::ofstream(leaks) << hvtest::kToolkitLeakSuppressions;
    const fs::path suppressions = home_ / "ubsan.supp";
    std::ofstream(suppressions) << "vptr:shared_ptr_base.h\n";
    const char* asan = std::getenv("ASAN_OPTIONS");
    return hvtest::ChildProcess::start(
        (bundle_ / "Contents/MacOS/Halvane").string(), {"-exitlog", (home_ / "exit-code.txt").string()},
        {"DISPLAY=" + display, "HV_EXTRA_CA_FILE=" + hvtest::TestCertificates::shared().caFile,
         "UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + suppressions.string(),
         "LSAN_OPTIONS=suppressions=" + leaks.string(),
         "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "intercept_tls_get_addr=0"});
  }
  // Every log of the home, as one text.
  std::string allLogs() const { return hvtest::allLogsOf(home_); }
  // Whether a monitor of this home still runs (one an ended start loaded).
  bool monitorRuns() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code unreadable;
      const fs::path executable = fs::read_symlink(entry.path() / "exe", unreadable);
      if (!unreadable && executable.string().starts_with((home_ / "Library/Application Support/ORN Monitor").string()))
        return true;
    }
    return false;
  }

  // What the run left: its status, the exit code it wrote, and what of the desktop is not as
  // it was ("" when all is).
  struct End {
    std::optional<int> status;
    std::string exitCode;
    std::string leftChanged;
  };
  End end(hvtest::ChildProcess& child) {
    End end;
    end.status = child.waitForExit(kBound);
    end.exitCode = hvtest::readWholeFile(home_ / "exit-code.txt");
    const std::optional<hv::Value> dock = readPlist(dockFile());
    for (const auto& [key, value] : kDock)
      if (!dock || (*dock)[key] != value) end.leftChanged += " dock's " + key;
    if (fs::exists(restoreFile())) end.leftChanged += " a restore file";
    if (fs::exists(home_ / "Library/Application Support/ORN/HVlaunched.plist")) end.leftChanged += " a relaunch guard";
    return end;
  }

  std::string diagnostics() const {
    std::string text = "requests:";
    for (const auto& request : service_->requests()) text += " " + request.method + " " + request.path;
    const std::string log = systemLog();
    const std::string program = hvtest::readWholeFile(home_ / "Library/Logs/Halvane.log");
    return text + "\n--- system log's end:\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0) +
           "\n--- program log's end:\n" + program.substr(program.size() > 3000 ? program.size() - 3000 : 0);
  }

 private:
  fs::path dockFile() const { return home_ / "Library/Preferences/com.apple.dock.plist"; }

  hvtest::TempHome home_;
  fs::path bundle_ = home_ / "Halvane.app";
  std::string problem_;
  std::unique_ptr<FakeProviderService> service_;
};

// Where the start is when the display goes: a request of the program's protocol, or a step
// the test sees from outside (the lockdown written, the page asked for).
struct Moment {
  const char* name;
  XProxy::Cut cut;
  enum class Seen { Nothing, LockedDown, PageAsked } seen = Seen::Nothing;
  bool failsTheStart = false;  // the toolkit is not set up yet
};

// In core opcodes: a toplevel's mapping, the clipboard's taking (the lockdown wipes it), an
// atom's lookup.
constexpr int kMapWindow = 8;
constexpr int kSetSelectionOwner = 22;
constexpr int kInternAtom = 16;
constexpr long kNever = 1L << 40;

// The display goes at each step of the start. A display that goes while the toolkit is set up
// (or before it opens) is a failed start: status 1, "the program cannot start" in the system
// log, nothing changed. Later, the run ends through its shut-down: status 0, its exit code
// written, everything put back by the program itself. Never a crash, a spin or a run that
// does not end, and never a desktop left locked down.
TEST(StartDisplayLoss, WhereverTheStartLosesTheDisplayTheRunEndsThroughItsOwnPath) {
  using Seen = Moment::Seen;
  for (const Moment& moment : {
           Moment{"as the program connects", {0, 0}, Seen::Nothing, true},
           Moment{"at its first request", {0, 1}, Seen::Nothing, true},
           Moment{"amid the toolkit's set-up", {0, 60, kInternAtom}, Seen::Nothing, true},
           Moment{"as the lockdown takes the clipboard", {0, 1, kSetSelectionOwner}},
           Moment{"as the first window maps", {0, 1, kMapWindow}},
           Moment{"once the lockdown is written", {0, kNever}, Seen::LockedDown},
           Moment{"as the web process connects", {0, 0, -1, true}},
           Moment{"as the page is asked for", {0, kNever}, Seen::PageAsked},
       }) {
    SCOPED_TRACE(moment.name);
    StartRun run;
    if (!run.problem().empty()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
    // A server and its proxy for each start: the server ends with its last client, and the
    // proxy's cut counts the requests of one start.
    std::unique_ptr<hvtest::XvfbServer> server;
    std::unique_ptr<XProxy> proxy;
    auto startOnce = [&]() -> std::unique_ptr<hvtest::ChildProcess> {
      proxy.reset();
      server = std::make_unique<hvtest::XvfbServer>();
      if (!server->ok()) {
        ADD_FAILURE() << server->error();
        return nullptr;
      }
      proxy = std::make_unique<XProxy>(server->display(), moment.cut);
      if (!proxy->ok()) {
        ADD_FAILURE() << proxy->error();
        return nullptr;
      }
      return run.start(proxy->display());
    };
    std::unique_ptr<hvtest::ChildProcess> child;
    if (moment.failsTheStart) {
      // It ends before its internet check.
      child = startOnce();
    } else {
      // Only a start that found itself online and locked down gets to the step: an offline
      // one, or one whose monitor did not come within the program's bound, shows an alert
      // instead. Such a start is ended and the program started again; so that the step is
      // this start's, the start asks for the configuration first, as only an online one does.
      size_t configurationsBefore = 0;
      hvtest::ProgramStarts starts;
      starts.startOnce = [&] {
        configurationsBefore = run.service().requestsTo(FakeProviderService::kConfigurationPath).size();
        return startOnce();
      };
      starts.logs = [&] { return run.allLogs(); };
      starts.diagnostics = [&] { return (proxy ? proxy->story() : std::string()) + run.diagnostics(); };
      starts.settled = [&] { return !run.monitorRuns(); };
      starts.againWithoutItsMonitor = true;
      child = hvtest::startPastTheInternetCheck(starts, [&](size_t) {
        if (run.service().requestsTo(FakeProviderService::kConfigurationPath).size() <= configurationsBefore)
          return false;
        switch (moment.seen) {
          case Seen::Nothing: return proxy->waitForCut(0);
          case Seen::LockedDown: return fs::exists(run.restoreFile());
          case Seen::PageAsked: return !run.service().requestsTo("/exam/start").empty();
        }
        return false;
      });
    }
    ASSERT_TRUE(child && proxy);
    if (moment.seen != Seen::Nothing) proxy->cutNow();
    ASSERT_TRUE(proxy->waitForCut(kBound)) << "the start never got there\n" << proxy->story() << run.diagnostics();

    const StartRun::End end = run.end(*child);
    ASSERT_TRUE(end.status.has_value()) << "the program did not end\n" << proxy->story() << run.diagnostics();
    const std::string log = run.systemLog();
    if (moment.failsTheStart) {
      EXPECT_EQ(*end.status, 1) << "exit status (negative: the signal that ended it)\n" << run.diagnostics();
      EXPECT_NE(log.find("the program cannot start"), std::string::npos) << run.diagnostics();
      EXPECT_EQ(end.exitCode, "");
    } else {
      EXPECT_EQ(*end.status, 0) << "exit status (negative: the signal that ended it)\n" << run.diagnostics();
      EXPECT_NE(log.find("The display went away"), std::string::npos) << run.diagnostics();
      EXPECT_EQ(end.exitCode, "0");
    }
    EXPECT_EQ(end.leftChanged, "") << "left changed\n" << run.diagnostics();
    hv::test::madeProgress(moment.name);
  }
}

}  // namespace
