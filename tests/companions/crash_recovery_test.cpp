// The program bundle as real processes on the simulated desktop, in a temporary home,
// against the loopback fake service: a crash of both the browser and its monitor (SIGKILL
// of both) leaves the desktop locked down, and the next start puts every value back and
// removes the restore file and the relaunch guard, so the start after it runs the test. A
// second start beside a run that still goes changes nothing of it.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <csignal>
#include <filesystem>

#include "companions/companion_process.h"
#include "core/HVMonitorHandover.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "lockdown/desktop_states.h"
#include "support/deep_property_lists.h"
#include "support/loopback_http_server.h"
#include "support/started_past_the_internet_check.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace {

namespace fs = std::filesystem;
using lockdowntest::PreferenceSnapshot;
using lockdowntest::snapshotPreferences;

// Real seconds: hang guards only.
constexpr double kBound = hvtest::kHangGuardSeconds;

std::optional<hv::Value> readPlist(const std::string& path) {
  hv::Result<hv::Data> bytes = hv::files::readFile(path);
  if (!bytes.ok()) return std::nullopt;
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
  return value.ok() ? std::optional<hv::Value>(*value) : std::nullopt;
}

class BrowserCrashTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  fs::path bundle = home / "Halvane.app";
  std::unique_ptr<hvtest::FakeProviderService> service;

  void SetUp() override {
    const std::string built = hvtest::builtBundle();
    ASSERT_TRUE(fs::exists(built + "/Contents/MacOS/Halvane")) << "the program is not built: " << built;
    hv::Result<hv::CommandResult> copied =
        hv::CommandRunner::shared().run(hv::Command("cp", {"-al", built, bundle.string()}));
    ASSERT_TRUE(copied.ok() && copied->succeeded()) << "the bundle cannot be linked into the home";
    const std::string identity = "PRG-ENV-INST-CAND";
    ASSERT_EQ(::setxattr(bundle.c_str(), "user.com.apple.application-instance", identity.data(), identity.size(), 0), 0)
        << "the temporary folder takes no user extended attributes";
    std::optional<hv::Value> settings = readPlist((bundle / "Contents/Resources/Settings.plist").string());
    std::optional<hv::Value> monitor =
        readPlist((bundle / "Contents/MacOS/Halvane Monitor.app/Contents/Resources/Settings.plist").string());
    ASSERT_TRUE(settings && monitor);
    auto text = [](const hv::Value& dict, const char* key) { return dict[key].stringValue().value_or(""); };
    hvtest::FakeProviderService::Secrets secrets;
    secrets.shared = text(*settings, "ServiceSharedSecret");
    secrets.cep = text(*settings, "ServiceCEPSecret");
    secrets.salt = text(*settings, "hashSalt");
    if (secrets.salt.empty()) secrets.salt = secrets.shared;
    secrets.logSalt = text(*monitor, "LogUploadSalt");
    service = std::make_unique<hvtest::FakeProviderService>(secrets, hvtest::TestCertificates::shared());
    service->setPage("/exam", "<html><body>exam</body></html>");
    service->setConfiguration(hv::Dictionary{{"HomePage", service->plainBaseUrl() + "/exam"},
                                             {"LoggingEnabled", true},
                                             {"Properties", hv::Dictionary{{"LogEndpoint", service->logUploadUrl()}}}});
    // The bundle's own settings point at the service (a new file: the old one is linked).
    (*settings)["RemoteConfigURL"] = service->configurationUrl();
    const std::string file = (bundle / "Contents/Resources/Settings.plist").string();
    ASSERT_TRUE(hv::files::writeFile(file + ".new", settings->toXMLPropertyList()).ok());
    fs::rename(file + ".new", file);
    lockdowntest::featuresOn();
  }

  void TearDown() override {
    hvtest::killAll(hvtest::processesRunning(monitorExecutable()));
    hvtest::killAll(hvtest::processesRunning(browserExecutable()));
  }

  std::string browserExecutable() const { return (bundle / "Contents/MacOS/Halvane").string(); }
  std::string monitorExecutable() const {
    return hv::Paths::join(hv::Paths::applicationSupport(),
                           "ORN Monitor/Halvane Monitor.app/Contents/MacOS/Halvane Monitor");
  }
  std::string orn(const std::string& name) const {
    return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name);
  }
  std::string exitLog() const { return (home / "exit-code.txt").string(); }

  // A start of the program without a display: the simulated desktop's windows and alerts
  // (an alert is answered with its first button).
  std::unique_ptr<hvtest::ChildProcess> start() {
    (void)hv::files::removeIfExists(exitLog());
    // Each start's monitor says anew that it watches.
    std::error_code ec;
    fs::remove_all(hv::Paths::join(hv::Paths::logs(), "Halvane Monitor"), ec);
    return hvtest::ChildProcess::start(
        browserExecutable(), {"-exitlog", exitLog()},
        {"DISPLAY=", "HV_EXTRA_CA_FILE=" + hvtest::TestCertificates::shared().caFile, "ASAN_OPTIONS=detect_leaks=0"});
  }
  // How many times a start got past its lockdown to the test page.
  size_t pagesLoaded() const { return hvtest::pagesLoaded(diagnostics()); }
  // Locked down and watched: the lockdown is done (the page loads after it) and the
  // monitor watches.
  bool lockedDownAndWatched(size_t pagesBefore) const {
    return hv::files::existsNoFollow(orn("restoreFile.plist")) && pagesLoaded() > pagesBefore &&
           hvtest::logsOf("Halvane Monitor").find("Halvane is running.") != std::string::npos;
  }
  // A start that locked down and is watched.
  std::unique_ptr<hvtest::ChildProcess> startLockedDownAndWatched() {
    return startUntil([this](size_t pagesBefore) { return lockedDownAndWatched(pagesBefore); });
  }
  // Starts until one got as far as `reached` says (asked with the count of pages loaded before
  // it): a start that found itself offline is let end, with its monitor (any but `otherMonitor`,
  // a run's before that the test keeps), and the program starts again.
  std::unique_ptr<hvtest::ChildProcess> startUntil(const std::function<bool(size_t)>& reached, pid_t otherMonitor = 0) {
    hvtest::ProgramStarts starts;
    starts.startOnce = [this] { return start(); };
    starts.logs = [this] { return diagnostics(); };
    starts.settled = [this, otherMonitor] {
      std::vector<pid_t> monitors = hvtest::processesRunning(monitorExecutable());
      std::erase(monitors, otherMonitor);
      return monitors.empty();
    };
    return hvtest::startPastTheInternetCheck(starts, reached);
  }
  // Every log of the home, for the checks of what a run said and for failure messages.
  std::string diagnostics() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home / "Library/Logs", ec))
      if (entry.is_regular_file())
        text += "\n--- " + entry.path().filename().string() + ":\n" + hvtest::readText(entry.path().string());
    return text;
  }
  // The desktop's preferences (the program's own domain is no desktop setting).
  static PreferenceSnapshot desktopPreferences() {
    PreferenceSnapshot snapshot = snapshotPreferences();
    snapshot.erase("com.orn.halvane.plist");
    return snapshot;
  }
  void expectDesktopBack(const PreferenceSnapshot& before) {
    EXPECT_EQ(desktopPreferences(), before);
    EXPECT_FALSE(hv::files::existsNoFollow(orn("restoreFile.plist")));
    EXPECT_FALSE(hv::files::existsNoFollow(orn("HVlaunched.plist")));
  }
};

// Killed when the lockdown has begun and when it is done and watched: the next start asks
// for a relaunch and ends with 0 having put back every value; the one after runs the test
// (locks down, its monitor watches) and its normal end leaves the desktop as it was.
TEST_F(BrowserCrashTest, AfterACrashOfBrowserAndMonitorTheNextStartPutsEverythingBack) {
  const PreferenceSnapshot before = desktopPreferences();
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "killed as the lockdown begins" : "killed once locked down and watched");
    // A start that found itself offline never begins the lockdown: another one does.
    auto crashed = early ? startUntil([&](size_t) { return hv::files::existsNoFollow(orn("restoreFile.plist")); })
                         : startLockedDownAndWatched();
    ASSERT_TRUE(crashed);
    // The monitor first, so that it never gets to put anything back itself.
    hvtest::killAll(hvtest::processesRunning(monitorExecutable()));
    crashed->kill(SIGKILL);
    EXPECT_EQ(crashed->waitForExit(hvtest::kHangGuardSeconds), -SIGKILL);
    hvtest::killAll(hvtest::processesRunning(monitorExecutable()));
    ASSERT_TRUE(hv::files::existsNoFollow(orn("HVlaunched.plist")));
    ASSERT_TRUE(hv::files::existsNoFollow(orn("restoreFile.plist")));

    auto recovering = start();
    ASSERT_TRUE(recovering);
    EXPECT_EQ(recovering->waitForExit(kBound), 0) << diagnostics();
    EXPECT_EQ(hvtest::readText(exitLog()), "0");
    expectDesktopBack(before);
    EXPECT_NE(diagnostics().find("Relaunch Required Alert Triggered"), std::string::npos) << diagnostics();

    auto next = startLockedDownAndWatched();
    ASSERT_TRUE(next);
    EXPECT_NE(desktopPreferences(), before);
    next->kill(SIGTERM);
    EXPECT_EQ(next->waitForExit(kBound), 0) << diagnostics();
    ASSERT_TRUE(hvtest::waitUntil([&] { return hvtest::processesRunning(monitorExecutable()).empty(); }, kBound));
    expectDesktopBack(before);
  }
}

// Files nested too deeply to be read (the reader once overflowed the stack: the program died
// with SIGSEGV): after a crash, a restore file of that shape is refused and logged by the next
// start, which keeps it and the guard; once it reads again, a start puts everything back.
// During a run, a preference domain of that shape that the snapshot sweep reads every second
// is refused and logged once, and the run ends normally.
TEST_F(BrowserCrashTest, DeeplyNestedFilesNeitherCrashAStartNorARun) {
  const PreferenceSnapshot before = desktopPreferences();
  auto crashed = startLockedDownAndWatched();
  ASSERT_TRUE(crashed);
  hvtest::killAll(hvtest::processesRunning(monitorExecutable()));
  crashed->kill(SIGKILL);
  EXPECT_EQ(crashed->waitForExit(kBound), -SIGKILL);
  hvtest::killAll(hvtest::processesRunning(monitorExecutable()));
  const std::string restoreFile = orn("restoreFile.plist");
  const hv::Result<hv::Data> records = hv::files::readFile(restoreFile);
  ASSERT_TRUE(records.ok());
  ASSERT_TRUE(hv::files::writeFile(restoreFile, hvtest::nestedBinaryArrays(100000), {.mode = 0600}).ok());

  auto refusing = start();
  ASSERT_TRUE(refusing);
  EXPECT_EQ(refusing->waitForExit(kBound), 0) << diagnostics();
  EXPECT_NE(diagnostics().find("nested more than 512 levels"), std::string::npos) << diagnostics();
  EXPECT_EQ(hv::files::readFile(restoreFile).value(), hvtest::nestedBinaryArrays(100000));
  EXPECT_TRUE(hv::files::existsNoFollow(orn("HVlaunched.plist")));

  ASSERT_TRUE(hv::files::writeFile(restoreFile, *records, {.mode = 0600}).ok());
  auto recovering = start();
  ASSERT_TRUE(recovering);
  EXPECT_EQ(recovering->waitForExit(kBound), 0) << diagnostics();
  expectDesktopBack(before);

  auto run = startLockedDownAndWatched();
  ASSERT_TRUE(run);
  const std::string domain = hv::Paths::join(hv::Paths::preferences(), "com.apple.screencapture.plist");
  const hv::Data deep = hvtest::nestedBinaryArrays(100000);
  const std::string deepXml = hvtest::nestedXmlPropertyList(200000);
  size_t refusals = 0;
  for (const std::string_view bytes :
       {std::string_view(reinterpret_cast<const char*>(deep.data()), deep.size()), std::string_view(deepXml)}) {
    ASSERT_TRUE(hv::files::writeFile(domain, bytes).ok());
    ++refusals;
    const std::string refused = "Preference file " + domain + " refused";
    const auto count = [&] {
      const std::string logs = diagnostics();
      size_t n = 0;
      for (size_t at = logs.find(refused); at != std::string::npos; at = logs.find(refused, at + 1)) ++n;
      return n;
    };
    ASSERT_TRUE(hvtest::waitUntil([&] { return count() >= refusals; }, kBound)) << diagnostics();
  }
  EXPECT_FALSE(run->waitForExit(0).has_value());
  run->kill(SIGTERM);
  EXPECT_EQ(run->waitForExit(kBound), 0) << diagnostics();
  ASSERT_TRUE(hvtest::waitUntil([&] { return hvtest::processesRunning(monitorExecutable()).empty(); }, kBound));
  EXPECT_FALSE(hv::files::existsNoFollow(restoreFile));
  EXPECT_FALSE(hv::files::existsNoFollow(orn("HVlaunched.plist")));
}

// Each run's monitor sends that run's logs: at the run's end it zips what the browser logged
// and uploads it to the run's log endpoint with the run's identity.
TEST_F(BrowserCrashTest, EachRunsMonitorUploadsItsOwnRunsLogs) {
  // Log files of their own, in the folder the monitor watches.
  service->setConfiguration(
      hv::Dictionary{{"HomePage", service->plainBaseUrl() + "/exam"},
                     {"LoggingEnabled", true},
                     {"Properties", hv::Dictionary{{"LogEndpoint", service->logUploadUrl()},
                                                   {"FileLogger_Mac_WriteMultipleLogFiles", true},
                                                   {"FileLogger_Mac_FileZipping", true},
                                                   {"FileLogger_Mac_MaximumNumberOfLogFiles", 5}}}});
  auto run = startLockedDownAndWatched();
  ASSERT_TRUE(run);
  const size_t uploadsBefore = service->logUploads().size();
  run->kill(SIGTERM);
  EXPECT_EQ(run->waitForExit(kBound), 0) << diagnostics();
  ASSERT_TRUE(hvtest::waitUntil([&] { return hvtest::processesRunning(monitorExecutable()).empty(); }, kBound));

  const std::string monitorLog = hvtest::logsOf("Halvane Monitor");
  EXPECT_EQ(monitorLog.find("Upload aborted"), std::string::npos) << monitorLog;
  const std::vector<hvtest::ReceivedLogUpload> uploads = service->logUploads();
  ASSERT_GT(uploads.size(), uploadsBefore) << diagnostics();
  for (size_t i = uploadsBefore; i < uploads.size(); ++i) {
    EXPECT_TRUE(uploads[i].signatureValid);
    EXPECT_EQ(uploads[i].param("candidate-id"), "CAND");
    EXPECT_FALSE(uploads[i].archive.empty());
  }
}

// A start right after a normal end, while the monitor of the run before is still uploading
// its logs to a slow endpoint: the new run is watched by a monitor of its own (a kill -9 of
// it puts every value back), and the old monitor, once done, leaves the new run's launch
// agent and monitor copy alone.
TEST_F(BrowserCrashTest, AStartWhileTheLastMonitorUploadsIsWatchedByItsOwn) {
  const PreferenceSnapshot before = desktopPreferences();
  auto first = startLockedDownAndWatched();
  ASSERT_TRUE(first);
  const std::vector<pid_t> firstMonitors = hvtest::processesRunning(monitorExecutable());
  ASSERT_EQ(firstMonitors.size(), 1u);
  const pid_t oldMonitor = firstMonitors.front();

  // A log of an earlier session for the old monitor to zip and send at its end.
  auto logs = std::make_shared<hvtest::HoldBack>();
  service->holdLogUploads(logs);
  ASSERT_TRUE(hv::files::writeFile(hv::Paths::join(hv::Paths::logs(), "Halvane/earlier.log"),
                                   std::string(64 * 1024, 'l'), {.mode = 0644, .atomic = true, .createParents = true})
                  .ok());
  first->kill(SIGTERM);
  EXPECT_EQ(first->waitForExit(kBound), 0) << diagnostics();
  ASSERT_TRUE(hvtest::waitUntil([&] { return logs->reached(); }, kBound)) << diagnostics();
  // Kept in its upload phase for as long as the new run takes to start, however long that is.
  ASSERT_EQ(::kill(oldMonitor, SIGSTOP), 0);

  auto second = startUntil([this](size_t pagesBefore) { return pagesLoaded() > pagesBefore; }, oldMonitor);
  ASSERT_TRUE(second);
  const CompanionBrowserProcess::Identity secondBrowser{second->pid(),
                                                        hv::ProcessTable::startTime(second->pid()).value_or(0)};
  auto newMonitors = [&] {
    std::vector<pid_t> pids = hvtest::processesRunning(monitorExecutable());
    std::erase(pids, oldMonitor);
    return pids;
  };
  ASSERT_TRUE(hvtest::waitUntil(
      [&] {
        return hv::files::existsNoFollow(orn("restoreFile.plist")) && HVMonitorHandover::recordNames(secondBrowser) &&
               newMonitors().size() == 1;
      },
      kBound))
      << diagnostics();
  const PreferenceSnapshot locked = desktopPreferences();
  EXPECT_NE(locked, before);

  // The old monitor finishes its uploads and its clean-up.
  ASSERT_EQ(::kill(oldMonitor, SIGCONT), 0);
  logs->open();
  ASSERT_TRUE(hvtest::waitUntil([&] { return !hv::ProcessTable::isRunning(oldMonitor); }, kBound)) << diagnostics();
  const std::string agent = orn("com.quorvel.HVMonitor.plist");
  EXPECT_TRUE(HVMonitorHandover::agentHandsOver(agent, secondBrowser)) << diagnostics();
  EXPECT_TRUE(fs::exists(monitorExecutable()));
  EXPECT_EQ(newMonitors().size(), 1u);
  EXPECT_EQ(desktopPreferences(), locked);

  // The new run's own monitor puts everything back after a crash of it.
  second->kill(SIGKILL);
  EXPECT_EQ(second->waitForExit(hvtest::kHangGuardSeconds), -SIGKILL);
  ASSERT_TRUE(hvtest::waitUntil([&] { return newMonitors().empty(); }, kBound)) << diagnostics();
  expectDesktopBack(before);
  EXPECT_FALSE(hv::files::existsNoFollow(agent));
  EXPECT_FALSE(fs::exists(monitorExecutable()));
}

// A second start while the test runs asks for a relaunch, ends with 0 and changes nothing
// of the running test: its preferences, restore file and guard stay as they are.
TEST_F(BrowserCrashTest, ASecondStartBesideALiveRunChangesNothingOfIt) {
  const PreferenceSnapshot before = desktopPreferences();
  auto running = startLockedDownAndWatched();
  ASSERT_TRUE(running);
  const PreferenceSnapshot locked = desktopPreferences();
  const std::string restoreFile = hvtest::readText(orn("restoreFile.plist"));
  const std::string guard = hvtest::readText(orn("HVlaunched.plist"));

  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->waitForExit(kBound), 0) << diagnostics();
  EXPECT_EQ(desktopPreferences(), locked);
  EXPECT_EQ(hvtest::readText(orn("restoreFile.plist")), restoreFile);
  EXPECT_EQ(hvtest::readText(orn("HVlaunched.plist")), guard);
  EXPECT_FALSE(running->waitForExit(0).has_value());

  running->kill(SIGTERM);
  EXPECT_EQ(running->waitForExit(kBound), 0) << diagnostics();
  expectDesktopBack(before);
}

}  // namespace
