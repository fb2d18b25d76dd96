// The update check of the real delegate against a loopback https feed, and the hand-off:
// the updater and the watcher staged, the updater started as a real process with the
// browser's command line, and exit code 14 recorded.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/HVUpdateCheck.h"
#include "app/HVUpdateComparator.h"
#include "core/NBStringExtensions.h"
#include "core/delegate_fixture.h"
#include "hv/command_runner.h"
#include "hv/sim/script_tool.h"
#include "support/child_held_until_the_loop_serves.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace delegatetest {
namespace {

// Builds a one-item appcast whose enclosure carries the download URL, the version and the minimum
// version. The default URL holds an &amp; entity, so the tests can check that the updater receives
// a plain &.
std::string feed(const char* minimum, const char* version,
                 const char* url = "https://dl.exam.test/Halvane.zip?build=7&amp;channel=main") {
  return fmt::format(
      "<rss><channel><item><title>Halvane</title><enclosure url=\"{}\" sparkle:version=\"{}\" "
      "sparkle:minimumAppVersion=\"{}\" length=\"10\"/></item></channel></rss>",
      url, version, minimum);
}

// Serves the appcast from a loopback HTTPS server whose test certificates are trusted. It also
// places an updater script and a watcher file inside the bundle, so the update check has something
// to stage and start.
class UpdateCheckTest : public DelegateFixture {
 protected:
  std::unique_ptr<hvtest::LoopbackHttpServer> server;
  std::string updaterRecord;

  void SetUp() override {
    DelegateFixture::SetUp();
    servicetest::trustTestCertificates();
    // The empty handler leaves answers to the per-path routes that serveFeed sets, unless a test
    // installs its own handler.
    server = std::make_unique<hvtest::LoopbackHttpServer>(hvtest::LoopbackHttpServer::Handler{},
                                                          hvtest::TestCertificates::shared());
    updaterRecord = hv::Paths::join(hv::Paths::home(), "updater-arguments");
    // The updater stand-in writes the arguments it got, one a line.
    write(bundle + "/Contents/MacOS/Halvane Updater.app/Contents/MacOS/Halvane Updater",
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/updater-arguments\"\n");
    // The hand-off starts this script directly, so without mode 0755 it would never run and never
    // write its argument record.
    ASSERT_TRUE(
        hv::files::setMode(bundle + "/Contents/MacOS/Halvane Updater.app/Contents/MacOS/Halvane Updater", 0755).ok());
    write(bundle + "/Contents/MacOS/HVWatcher", "watcher");
    // Points the bundle's feed at this server. Tests that need another feed call setFeedURL again
    // after SetUp.
    setFeedURL(server->url("/appcast.xml"));
  }

  // Stops the server and restores the class-wide feed timeout, because a test may have shortened
  // it to one second.
  void TearDown() override {
    if (server) server->stop();
    HVUpdateCheck::setFeedTimeout(HVUpdateCheck::kFeedTimeout);
    DelegateFixture::TearDown();
  }

  void setFeedURL(const std::string& url) {
    hv::Dictionary info{{"CFBundleExecutable", "Halvane"},
                        {"CFBundleIdentifier", "com.orn.halvane"},
                        {"CFBundleDisplayName", "Halvane"},
                        {"CFBundleShortVersionString", "3.1.0"},
                        {"SUFeedURL", url}};
    write(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList());
    // Registers the bundle path again so that the new Info.plist, with its SUFeedURL and version
    // 3.1.0, is read.
    hv::Bundle::setMainBundlePath(bundle);
  }

  void serveFeed(std::string body, int status = 200) {
    server->route("/appcast.xml", hvtest::LoopbackResponse::text(status, std::move(body), "application/xml"));
  }

  // Forces automatic update checks on top of whatever configuration the test passes, then starts
  // with network settings.
  void startWithUpdates(hv::Dictionary configuration = {}) {
    configuration.set("AutomaticallyCheckForUpdates", true);
    onlineSettings(std::move(configuration));
  }

  // Waits up to the hang guard for the started updater to exit with 0, so its record file is
  // complete. It then returns the arguments one per line. With no launched updater, or no record
  // file, the list is empty.
  std::vector<std::string> updaterArguments() {
    std::optional<pid_t> pid = delegate->updateCheck().launchedUpdaterPid();
    if (!pid) return {};
    EXPECT_EQ(hv::CommandRunner::shared().waitForExit(*pid, hvtest::kHangGuardSeconds), std::optional<int>(0));
    std::vector<std::string> lines;
    hv::Result<std::string> text = hv::files::readText(updaterRecord);
    if (!text.ok()) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The updater and watcher are copied here before the hand-off, so if this directory does not
  // exist, nothing was staged.
  static std::string staging() { return hv::Paths::expandTilde("~/Library/Application Support/ORN Updater"); }
};

TEST_F(UpdateCheckTest, AVersionBelowTheMinimumHandsOffToTheUpdaterAndQuitsWith14) {
  // The current version 3.1.0 is below the minimum 3.2, so the check forces the update.
  serveFeed(feed("3.2", "3.4"));
  startWithUpdates();
  ASSERT_TRUE(launch());

  // The signed feed request.
  ASSERT_EQ(server->requestCount(), 1u);
  const std::string query = "AgentIdentifier=MACOSXDHV&programID=PRG&Environment=ENV&localversion=3.1.0";
  const std::string signedText =
      "AgentIdentifier%3DMACOSXDHV%26programID%3DPRG%26Environment%3DENV%26localversion%3D3.1.0" +
      std::string(servicetest::kSharedSecret);
  // The sc value is the SHA-1 of the percent-encoded query followed by the shared secret. In it, =
  // becomes %3D and & becomes %26.
  EXPECT_EQ(server->requests().front().target, "/appcast.xml?" + query + "&sc=" + nb::sha1(signedText));

  EXPECT_EQ(exitCode(), std::optional<std::string>("14"));
  EXPECT_TRUE(hv::files::isExecutable(staging() + "/Halvane Updater.app/Contents/MacOS/Halvane Updater"));
  // The staging directory must be readable and writable only by its owner.
  EXPECT_EQ(hv::files::attributes(staging())->mode, 0700u);

  std::vector<std::string> expected{"-updateURL",
                                    "https://dl.exam.test/Halvane.zip?build=7&channel=main",
                                    "-browserPath",
                                    bundle,
                                    "-halvaneAttributes",
                                    "PRG-ENV-INST-CAND",
                                    "-updateError",
                                    "%appName% cannot be updated due to insufficient privileges. Please delete "
                                    "%appName% and download the latest version.",
                                    "-halvanePid",
                                    std::to_string(hv::SimDesktop::shared().selfApplication().pid),
                                    "-hvWatcherPath",
                                    staging() + "/HVWatcher",
                                    "-isUpgrade",
                                    "YES"};
  // The -params pair is expected only when the service interface has a non-empty parameter string.
  if (auto params = HVServiceInterface::sharedInstance().getParamString(); params && !params->empty()) {
    expected.push_back("-params");
    expected.push_back(*params);
  }
  // The browser's own command line comes last, so the relaunch gets it again.
  for (const std::string& a : arguments) expected.push_back(a);
  EXPECT_EQ(updaterArguments(), expected);
  // The run ended in the update check: no security set-up, no window.
  EXPECT_FALSE(recorded(kSecuritySetupRan));
}

TEST_F(UpdateCheckTest, TheFeedIsAskedBeforeTheSecuritySetupOnlyWhenTheSettingsSaySo) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    freshCase();
    // The handler records a call when the feed is hit, so its position can be compared with the
    // security set-up's. The feed range 3.0 to 3.2 holds 3.1.0, so no update follows.
    server->setHandler([](const hvtest::RecordedRequest&) {
      HVCallRecorder::shared().record("update feed asked");
      return hvtest::LoopbackResponse::text(200, feed("3.0", "3.2"), "application/xml");
    });
    onlineSettings(hv::Dictionary{{"AutomaticallyCheckForUpdates", asked}});
    ASSERT_FALSE(launch());

    const std::vector<std::string> calls = HVCallRecorder::shared().calls();
    const auto update = std::find(calls.begin(), calls.end(), "update feed asked");
    const auto security = std::find(calls.begin(), calls.end(), kSecuritySetupRan);
    ASSERT_NE(security, calls.end());
    if (asked) {
      EXPECT_LT(update, security);
    } else {
      EXPECT_EQ(update, calls.end());
    }
  }
}

TEST_F(UpdateCheckTest, ACustomDefaultURLIsHandedOnInsteadOfTheParameters) {
  serveFeed(feed("3.2", "3.4"));
  arguments = {"/Applications/Halvane.app/Contents/MacOS/Halvane", "-lang", "fr"};
  startWithUpdates();
  // As a launch link leaves it.
  HVSettings::settings().setDefaultCustomURL("https://exam.test/custom?x=1");
  ASSERT_TRUE(launch());
  std::vector<std::string> got = updaterArguments();
  // Everything after "-isUpgrade YES" is the tail. The custom URL goes there as -url, ahead of the
  // browser's own command line.
  auto at = std::find(got.begin(), got.end(), "YES");
  ASSERT_NE(at, got.end());
  std::vector<std::string> tail(at + 1, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-url", "https://exam.test/custom?x=1",
                                            "/Applications/Halvane.app/Contents/MacOS/Halvane", "-lang", "fr"}));
  // When a custom URL is passed, the parameter string is left out entirely.
  EXPECT_EQ(std::count(got.begin(), got.end(), "-params"), 0);
}

// Records the applications started through the workspace, then starts them as the
// standard workspace does (or refuses, when asked to).
class RecordingWorkspace : public hv::Workspace {
 public:
  // Every query and control call goes to the wrapped workspace; only launchApplication is
  // intercepted.
  explicit RecordingWorkspace(hv::Workspace& inner) : inner_(inner) {}
  hv::RunningApplication selfApplication() const override { return inner_.selfApplication(); }
  std::vector<hv::RunningApplication> runningApplications() const override { return inner_.runningApplications(); }
  std::optional<hv::RunningApplication> frontmostApplication() const override { return inner_.frontmostApplication(); }
  bool terminateApplication(int pid) override { return inner_.terminateApplication(pid); }
  bool hideApplication(int pid) override { return inner_.hideApplication(pid); }
  bool activateApplication(int pid) override { return inner_.activateApplication(pid); }
  void setOwnApplicationHidden(bool hidden) override { inner_.setOwnApplicationHidden(hidden); }
  hv::Status signal(int pid, int signalNumber) override { return inner_.signal(pid, signalNumber); }
  // The URL is recorded before the refusal check, so refused launches are listed too. A launch
  // that is not refused goes through the base class, not through the wrapped workspace.
  hv::Result<int> launchApplication(const hv::Url& url, const std::vector<std::string>& arguments) override {
    launched.push_back(url.absoluteString());
    if (refuse) return hv::Error{"test", 1, "refused"};
    return hv::Workspace::launchApplication(url, arguments);
  }
  std::vector<std::string> launched;
  bool refuse = false;

 private:
  hv::Workspace& inner_;
};

TEST_F(UpdateCheckTest, SystemsBefore1015StartTheUpdaterThroughTheWorkspace) {
  hv::Workspace& standard = hv::Workspace::shared();
  RecordingWorkspace workspace(standard);
  // Installing the wrapper routes the delegate's workspace calls through it. The standard
  // workspace is put back after the loop.
  hv::Workspace::install(workspace);
  const struct {
    const char* name;
    hv::OSVersion os;
    bool refuse;
    bool viaWorkspace;
  } cases[] = {
      {"10.14", {10, 14, 6}, false, true},
      {"10.15", {10, 15, 0}, false, false},
      {"refused", {10, 13, 0}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    // Below 10.15 the updater is started through the workspace; 10.15.0 itself uses the direct
    // process start.
    hv::SimDesktop::shared().setOSVersion(c.os);
    workspace.launched.clear();
    workspace.refuse = c.refuse;
    serveFeed(feed("3.2", "3.4"));
    startWithUpdates();
    const bool ended = launch();

    const std::string updater = hv::Url::fileUrl(staging() + "/Halvane Updater.app").absoluteString();
    EXPECT_EQ(workspace.launched, c.viaWorkspace ? std::vector<std::string>{updater} : std::vector<std::string>{});
    if (c.refuse) {
      // Not started: no hand-off, the start goes on.
      EXPECT_FALSE(ended);
      // When the workspace refuses the launch, there is no hand-off and no code 14, and launch
      // returning false shows that the start went on.
      EXPECT_NE(exitCode(), std::optional<std::string>("14"));
    } else {
      EXPECT_TRUE(ended);
      EXPECT_EQ(exitCode(), std::optional<std::string>("14"));
      std::vector<std::string> got = updaterArguments();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), "-updateURL");
    }
  }
  hv::Workspace::install(standard);
}

TEST_F(UpdateCheckTest, TheFakeServiceFeedOffersNoUpdateUntilAskedTo) {
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    freshCase();
    startWithUpdates();
    // Called after startWithUpdates, this points the bundle at the fake service's own feed instead
    // of the loopback server.
    setFeedURL(fake->updateFeedUrl());
    if (offered) fake->setUpdateOffer(hvtest::UpdateOffer{"https://127.0.0.1/Halvane.zip?a=1&b=2"});
    const bool ended = launch();

    const auto asked = fake->requestsTo(hvtest::kUpdateFeedPath);
    ASSERT_EQ(asked.size(), 1u);
    // The fake service checks the sc signature of each feed request it receives.
    EXPECT_TRUE(asked[0].signatureValid);
    EXPECT_EQ(ended, offered);
    if (offered) {
      EXPECT_EQ(exitCode(), std::optional<std::string>("14"));
      const std::vector<std::string> got = updaterArguments();
      ASSERT_GE(got.size(), 2u);
      // got[1] is the value that follows -updateURL, with both & characters intact.
      EXPECT_EQ(got[1], "https://127.0.0.1/Halvane.zip?a=1&b=2");
    } else {
      EXPECT_TRUE(recorded(kSecuritySetupRan));
    }
  }
}

TEST_F(UpdateCheckTest, NoUpdateWhenTheVersionIsInRangeOrTheFeedFails) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    bool httpFeed;
  } cases[] = {
      {"in range", feed("3.0", "3.2"), 200, false},
      {"no markers", "<rss><channel/></rss>", 200, false},
      {"server error", "", 500, false},
      {"plain http download", feed("3.2", "3.4", "http://dl.exam.test/Halvane.zip"), 200, false},
      {"plain http feed", feed("3.2", "3.4"), 200, true},
  };
  // In every case the start goes on: no updater, no staging directory, a controller, and no exit
  // code.
  for (const Case& c : cases) {
    freshCase();
    serveFeed(c.body, c.status);
    // The same feed served over plain http is refused before any request is sent, so the request
    // count stays 0.
    if (c.httpFeed) setFeedURL("http://127.0.0.1:" + std::to_string(server->port()) + "/appcast.xml");
    startWithUpdates();
    ASSERT_FALSE(launch()) << c.what;
    EXPECT_EQ(server->requestCount(), c.httpFeed ? 0u : 1u) << c.what;
    EXPECT_FALSE(delegate->updateCheck().launchedUpdaterPid()) << c.what;
    EXPECT_FALSE(hv::files::exists(staging())) << c.what;
    EXPECT_NE(controller(), nullptr) << c.what;  // the start went on
    EXPECT_FALSE(exitCode()) << c.what;
  }
}

TEST_F(UpdateCheckTest, AFeedThatNeverAnswersEndsTheWaitWithoutAnUpdate) {
  hvtest::LoopbackResponse hang;
  hang.hang = true;
  server->route("/appcast.xml", hang);
  // One second bounds the wait for an answer that never comes. TearDown restores the default.
  HVUpdateCheck::setFeedTimeout(1);
  startWithUpdates();
  ASSERT_FALSE(launch());
  EXPECT_FALSE(delegate->updateCheck().launchedUpdaterPid());
  EXPECT_NE(controller(), nullptr);
}

// The staged copies' quarantine is taken off by the script tool: a start that runs in a handler
// of the loop (one the internet's return begins) leaves the loop serving while it runs.
TEST_F(UpdateCheckTest, TheQuarantineStepLeavesTheLoopServing) {
  // The bundle's own script resource is copied in, so the quarantine step runs it through the
  // simulated osascript.
  ASSERT_TRUE(hv::files::copy(std::string(HV_SOURCE_DIR) + "/resources/bundle/RemoveXAttr.applescripttxt",
                              bundle + "/Contents/Resources/RemoveXAttr.applescripttxt")
                  .ok());
  startWithUpdates();
  serveFeed(feed("3.0", "3.2"));
  ASSERT_FALSE(launch());
  const std::string staged = hv::Paths::join(hv::Paths::home(), "staged");
  write(staged, "updater");
  // The staged file is marked quarantined with a one-byte value, so its removal can be checked
  // afterwards.
  ASSERT_TRUE(hv::files::setXattr(staged, "com.apple.quarantine", hv::Data{'q'}).ok());

  // The osascript child is held until the main loop serves once, recording whether the loop was
  // served or blocked while the step ran.
  hvtest::ChildHeldUntilTheLoopServes held(hv::CommandRunner::shared(), "/usr/bin/osascript",
                                           hv::sim::simulatedOsascript);
  EXPECT_TRUE(hvtest::inAHandlerOfTheMainLoop([&] {
    delegate->updateCheck().removeQuarantineAttributeFrom(staged);
    return true;
  }));
  hv::CommandRunner::shared().unregisterSimulated("/usr/bin/osascript");
  // One serve and no hold show that the step waited for the script without blocking the main loop.
  EXPECT_EQ(held.servedDuring(), 1);
  EXPECT_EQ(held.heldTheLoop(), 0);
  EXPECT_FALSE(hv::files::getXattr(staged, "com.apple.quarantine").ok());
}

TEST_F(UpdateCheckTest, VersionsCompareDigitRunsAsNumbers) {
  struct Case {
    std::optional<std::string> minimum, version;
    const char* current;
    bool allowed;
  } cases[] = {
      {"3.0", "3.2", "3.1", true},    {"3.0", "3.2", "2.9", false},        {"3.0", "3.2", "3.3", false},
      {"3.0", "3.2", "3.0", true},    {"3.0", "3.2", "3.2", true},         {"9.10", "10.2", "10.1", true},
      {"9.10", "10.2", "9.9", false}, {std::nullopt, "3.2", "3.1", false}, {"3.0", std::nullopt, "3.1", false}};
  // Both ends of the range are inclusive. Digit runs compare as numbers, so 9.10 < 10.1 < 10.2
  // while 9.9 falls below 9.10. A missing minimum or version gives false.
  for (const Case& c : cases)
    EXPECT_EQ(HVUpdateCheck::verifyVersion(c.minimum, c.version, c.current), c.allowed) << c.current;
  EXPECT_GT(HVUpdateCheck::compareVersions("10.2", "9.10"), 0);
  // slice returns the text between the start marker and the next end marker, or nothing when the
  // end marker is missing.
  EXPECT_EQ(HVUpdateCheck::slice("a url=\"x&y\" b", "url=\"", "\""), std::optional<std::string>("x&y"));
  EXPECT_EQ(HVUpdateCheck::slice("a url=\"x", "url=\"", "\""), std::nullopt);

  // The comparator object sets the bundle's version (3.1.0) against the second one.
  auto updater = std::make_shared<int>(1);
  // The comparator keeps the pointer it is given and returns it from updater().
  HVUpdateComparator comparator(updater);
  EXPECT_EQ(comparator.updater(), updater);
  // Against 3.1.0: 3.10 is higher, giving -1; 3.1.0 is equal, giving 0; 2.9 is lower, giving 1.
  EXPECT_EQ(comparator.compareVersion("99.0", "3.10"), -1);
  EXPECT_EQ(comparator.compareVersion("0.1", "3.1.0"), 0);
  EXPECT_EQ(comparator.compareVersion("", "2.9"), 1);
}

TEST_F(UpdateCheckTest, ATranslocatedRunUpdatesItsOnlyInstallation) {
  serveFeed(feed("3.2", "3.4"));
  const std::string installed = (dir / "Applications/Halvane.app").string();
  const std::string translocated = (dir / "AppTranslocation/1F2E/d/Halvane.app").string();
  startWithUpdates();
  ASSERT_TRUE(hv::files::createDirectory((dir / "AppTranslocation/1F2E/d").string()).ok());
  ASSERT_TRUE(hv::files::copy(bundle, translocated).ok());
  // The running copy is the translocated one, and both paths are registered under the bundle
  // identifier.
  hv::Bundle::setMainBundlePath(translocated);
  HVSystemServices::shared().registerApplicationPath("com.orn.halvane", installed);
  HVSystemServices::shared().registerApplicationPath("com.orn.halvane", translocated);
  ASSERT_TRUE(launch());
  std::vector<std::string> got = updaterArguments();
  ASSERT_GE(got.size(), 4u);
  // got[3] follows -browserPath, so the updater is aimed at the installed copy, not the
  // translocated one.
  EXPECT_EQ(got[3], installed);
  EXPECT_EQ(exitCode(), std::optional<std::string>("14"));
}

TEST_F(UpdateCheckTest, SeveralInstallationsStopTheUpdateWithTheirList) {
  serveFeed(feed("3.2", "3.4"));
  const std::string translocated = (dir / "AppTranslocation/1F2E/d/Halvane.app").string();
  startWithUpdates();
  ASSERT_TRUE(hv::files::createDirectory((dir / "AppTranslocation/1F2E/d").string()).ok());
  ASSERT_TRUE(hv::files::copy(bundle, translocated).ok());
  hv::Bundle::setMainBundlePath(translocated);
  HVSystemServices::shared().registerApplicationPath("com.orn.halvane", "/Applications/Halvane.app");
  HVSystemServices::shared().registerApplicationPath("com.orn.halvane", "/Users/a/Applications/Halvane.app");
  // Two registered installations leave the target ambiguous. The update stops with a numbered
  // list, exit code 3, and no updater started.
  ASSERT_TRUE(launch());
  ASSERT_FALSE(alerts().empty());
  EXPECT_EQ(alerts().back().messageText, "Multiple Installations Found");
  EXPECT_NE(
      alerts().back().informativeText.find("1. /Applications/Halvane.app\n2. /Users/a/Applications/Halvane.app\n"),
      std::string::npos);
  EXPECT_EQ(exitCode(), std::optional<std::string>("3"));
  EXPECT_FALSE(delegate->updateCheck().launchedUpdaterPid());
}

}  // namespace
}  // namespace delegatetest
