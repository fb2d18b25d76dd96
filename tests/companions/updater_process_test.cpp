// The updater as a real process against the fake service: a good archive replaces the
// installed bundle, ends the old browser and starts the new one with the updater's
// arguments; every kind of bad archive or download, and a kill of the updater before the
// swap, leaves the old bundle as it was and a clear error. On a display of the test's own
// it shows its window with the progress bar while the download runs, and a failure's
// alert until a person answers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "companions/companion_process.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "fixtures/fake_service/protocol_splitter.h"
#include "gtk/toolkit_leaks.h"
#include "gtk/x_screen.h"
#include "gtk/xvfb_server.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "support/loopback_http_server.h"
#include "support/real_desktop.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;

namespace {

using ZipEntry = hvtest::RawZipEntry;

// The new browser records how it was started.
const std::string kNewBrowser = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$HOME/launched.txt\"\n";

std::vector<ZipEntry> goodBundle() {
  return {ZipEntry::directory("Halvane.app/"), ZipEntry{"Halvane.app/Contents/Info.plist", "<plist>2.0</plist>"},
          ZipEntry{"Halvane.app/Contents/MacOS/Halvane", kNewBrowser, 3, 0100755},
          ZipEntry{"Halvane.app/Contents/Resources/version", "2.0"}};
}

// Every file of a tree and its bytes (links as "-> target").
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink())
      out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      out[rel] = hvtest::readText(entry.path().string());
    else
      out[rel] = "/";
  }
  return out;
}

class UpdaterProcess : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hvtest::FakeProviderService service{hvtest::FakeProviderService::Secrets{"shared", "cep", "salt", "log"},
                                      hvtest::TestCertificates::shared()};
  fs::path installed = home / "Applications/Halvane.app";
  fs::path updater = home / "Library/Application Support/ORN Updater/Halvane Updater.app";
  std::unique_ptr<hvtest::ChildProcess> oldBrowser;

  void SetUp() override {
    // The installed version: its executable is a program that waits, run as the old browser.
    fs::create_directories(installed / "Contents/MacOS");
    fs::create_directories(installed / "Contents/Resources");
    hvtest::writePlist((installed / "Contents/Info.plist").string(),
                       hv::Value(hv::Dictionary{{"CFBundleVersion", "1.0"}}));
    ASSERT_TRUE(hv::files::writeFile((installed / "Contents/Resources/version").string(), std::string("1.0")).ok());
    fs::copy_file("/bin/sleep", installed / "Contents/MacOS/Halvane");
    fs::create_directories(updater.parent_path());
    ASSERT_TRUE(hv::files::copy(hvtest::builtBundle() + "/Contents/MacOS/Halvane Updater.app", updater.string()).ok());
    oldBrowser = hvtest::ChildProcess::start((installed / "Contents/MacOS/Halvane").string(), {"600"});
    ASSERT_TRUE(oldBrowser);
  }

  std::vector<std::string> arguments(const std::string& url) {
    return {"-updateURL",
            url,
            "-browserPath",
            installed.string(),
            "-halvaneAttributes",
            "PRG-ENV-INST-CAND",
            "-updateError",
            "%appName% cannot be updated due to insufficient privileges.",
            "-halvanePid",
            std::to_string(oldBrowser->pid()),
            "-hvWatcherPath",
            (updater.parent_path() / "HVWatcher").string(),
            "-isUpgrade",
            "YES",
            "-url",
            "https://exam.example/start"};
  }

  // Starts the updater; without a DISPLAY entry in `env` it shows nothing (its alert is
  // answered by its simulated desktop).
  std::unique_ptr<hvtest::ChildProcess> startUpdater(const std::string& url, std::vector<std::string> env = {}) {
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; }))
      env.push_back("DISPLAY=");
    env.push_back("HV_EXTRA_CA_FILE=" + hvtest::TestCertificates::shared().caFile);
    return hvtest::ChildProcess::start((updater / "Contents/MacOS/Halvane Updater").string(), arguments(url), env);
  }

  // The old browser quits on its own once the updater waits for it, as after a hand-off;
  // then the updater's exit status (-signal when killed).
  int finish(hvtest::ChildProcess& process) {
    std::optional<int> status;
    hvtest::waitUntil(
        [&] {
          status = process.waitForExit(0);
          return status || hvtest::logsOf("Halvane Updater").find("to end on its own") != std::string::npos;
        },
        hvtest::kHangGuardSeconds);
    oldBrowser->kill(SIGTERM);
    if (!status) status = process.waitForExit(hvtest::kHangGuardSeconds);
    return status.value_or(-1000);
  }

  // Runs the updater to its end; its exit status.
  int runUpdater(const std::string& url, std::vector<std::string> env = {}) {
    auto process = startUpdater(url, std::move(env));
    return process ? finish(*process) : -1000;
  }
};

TEST_F(UpdaterProcess, GoodArchiveReplacesTheBundleAndStartsTheNewVersionWithTheSameArguments) {
  service.setUpdateArchive("v2.zip", hvtest::zipBytes(goodBundle()));
  const std::string url = service.updateUrl("v2.zip");
  EXPECT_EQ(runUpdater(url), 0) << hvtest::logsOf("Halvane Updater");

  // It ended on its own: the updater waited for it instead of killing it.
  EXPECT_EQ(oldBrowser->waitForExit(hvtest::kHangGuardSeconds), -SIGTERM);
  EXPECT_EQ(hvtest::logsOf("Halvane Updater").find("SIGKILL delete called"), std::string::npos);
  EXPECT_EQ(hvtest::readText((installed / "Contents/Resources/version").string()), "2.0");
  hv::Result<hv::Data> attribute = hv::files::getXattr(installed.string(), "com.apple.application-instance");
  ASSERT_TRUE(attribute.ok());
  EXPECT_EQ(std::string(attribute->begin(), attribute->end()), "PRG-ENV-INST-CAND");
  // Nothing of the download is left beside the updater.
  EXPECT_FALSE(fs::exists(updater.parent_path() / "halvane.zip"));
  EXPECT_FALSE(fs::exists(updater.parent_path() / "Halvane Updater"));

  ASSERT_TRUE(hvtest::waitUntil([&] { return fs::exists(home / "launched.txt"); }, hvtest::kHangGuardSeconds));
  std::vector<std::string> expected{(installed / "Contents/MacOS/Halvane").string(),
                                    (updater / "Contents/MacOS/Halvane Updater").string()};
  for (const std::string& a : arguments(url)) expected.push_back(a);
  std::string lines;
  for (const std::string& a : expected) lines += a + "\n";
  EXPECT_TRUE(hvtest::waitUntil([&] { return hvtest::readText((home / "launched.txt").string()) == lines; },
                                hvtest::kHangGuardSeconds))
      << hvtest::readText((home / "launched.txt").string());
}

// An archive file is served as it is when the download asks (the run script points the
// archive's bundle at its service after the service has started), streamed in pieces.
TEST_F(UpdaterProcess, AnArchiveFileIsServedAsItIsWhenTheDownloadAsks) {
  const fs::path file = home / "offered.zip";
  ASSERT_TRUE(hv::files::writeFile(file.string(), std::string("not an archive yet")).ok());
  service.setUpdateArchiveFile("v2.zip", file.string());
  std::vector<ZipEntry> entries = goodBundle();
  std::mt19937 random(41);
  std::string filler(3u << 20, '\0');  // stored as it is: several pieces of the stream
  for (char& c : filler) c = static_cast<char>(random());
  entries.push_back(ZipEntry{"Halvane.app/Contents/Resources/filler", filler});
  ASSERT_EQ(hvtest::writeZip(file.string(), entries), "");

  EXPECT_EQ(runUpdater(service.updateUrl("v2.zip")), 0) << hvtest::logsOf("Halvane Updater");
  EXPECT_EQ(hvtest::readText((installed / "Contents/Resources/version").string()), "2.0");
  EXPECT_TRUE(hvtest::readText((installed / "Contents/Resources/filler").string()) == filler);
}

struct BadUpdate {
  const char* name;
  std::function<void(hvtest::FakeProviderService&)> serve;
  std::string path;    // on the service; a full URL when it has a scheme
  std::string env;     // an extra environment entry
  std::string reason;  // what the log says (none for a killed updater)

  // Failure messages name the case rather than dump its bytes.
  friend void PrintTo(const BadUpdate& bad, std::ostream* os) { *os << bad.name; }
};

class UpdaterFailures : public UpdaterProcess, public ::testing::WithParamInterface<BadUpdate> {};

TEST_P(UpdaterFailures, LeaveTheOldBundleWorkingAndSayWhy) {
  const BadUpdate& bad = GetParam();
  bad.serve(service);
  const auto before = tree(installed);
  const std::string url = bad.path.find("://") != std::string::npos ? bad.path : service.updateUrl(bad.path);
  std::vector<std::string> env;
  if (!bad.env.empty()) env.push_back(bad.env);
  const int status = runUpdater(url, env);

  EXPECT_NE(status, 0);
  EXPECT_EQ(tree(installed), before) << bad.name;
  EXPECT_TRUE(fs::exists(installed / "Contents/MacOS/Halvane"));
  EXPECT_FALSE(fs::exists(home / "escaped.txt"));
  EXPECT_FALSE(fs::exists(home / "launched.txt"));
  const std::string log = hvtest::logsOf("Halvane Updater");
  if (bad.reason.empty()) {
    EXPECT_EQ(status, -SIGKILL);
  } else {
    EXPECT_NE(log.find("The update failed: " + bad.reason), std::string::npos) << log;
  }
}

const std::string kGood = hvtest::zipBytes(goodBundle());

INSTANTIATE_TEST_SUITE_P(
    Archives, UpdaterFailures,
    ::testing::Values(
        BadUpdate{"truncated", [](auto& s) { s.setUpdateArchive("a.zip", kGood.substr(0, kGood.size() / 2)); }, "a.zip",
                  "", "the update archive cannot be unpacked"},
        BadUpdate{"corrupt", [](auto& s) { s.setUpdateArchive("a.zip", std::string(4096, 'x')); }, "a.zip", "",
                  "the update archive cannot be unpacked"},
        BadUpdate{"zipslip",
                  [](auto& s) {
                    auto entries = goodBundle();
                    entries.push_back(ZipEntry{"../../../../escaped.txt", "out"});
                    s.setUpdateArchive("a.zip", hvtest::zipBytes(entries));
                  },
                  "a.zip", "", "the update archive cannot be unpacked: unsafe path"},
        BadUpdate{"linkout",
                  [](auto& s) {
                    auto entries = goodBundle();
                    entries.push_back(ZipEntry::link("Halvane.app/Contents/Resources/etc", "../../../../../../etc"));
                    s.setUpdateArchive("a.zip", hvtest::zipBytes(entries));
                  },
                  "a.zip", "", "the update archive cannot be unpacked: unsafe link"},
        BadUpdate{"noapp",
                  [](auto& s) {
                    s.setUpdateArchive("a.zip", hvtest::zipBytes({ZipEntry{"readme.txt", "x"}}));
                  },
                  "a.zip", "", "the archive holds no application bundle"},
        BadUpdate{"noexecutable",
                  [](auto& s) {
                    s.setUpdateArchive("a.zip", hvtest::zipBytes({ZipEntry{"Halvane.app/Contents/Info.plist", "x"}}));
                  },
                  "a.zip", "", "the archive's application has no executable"},
        BadUpdate{"cutmidway",
                  [](auto& s) {
                    s.setUpdateArchive("a.zip", kGood);
                    s.planConnections({hvtest::ServiceFault::truncate()});
                  },
                  "a.zip", "", "the download failed"},
        BadUpdate{"notfound", [](auto&) {}, "missing.zip", "", "the download was answered with status 404"},
        BadUpdate{"plainhttp", [](auto&) {}, "http://127.0.0.1:9/a.zip", "", "the update URL is not https"},
        BadUpdate{"killedbeforeswap", [](auto& s) { s.setUpdateArchive("a.zip", kGood); }, "a.zip",
                  "HV_FAULT_POINT=before-swap", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- on a display of the test's own, as a person sees it

// The display and the test's connection to it, for all the tests of the program (the
// connection keeps a display without other clients alive).
struct TestDisplay {
  hvtest::XvfbServer server;
  hvtest::XScreen screen{server.display()};
  static TestDisplay& shared() {
    static TestDisplay display;
    return display;
  }
};

// With HV_SCREENSHOT_DIR set, the screen goes there as `name`.
void saveScreenshot(const std::string& name) {
  if (const char* dir = std::getenv("HV_SCREENSHOT_DIR")) {
    EXPECT_TRUE(TestDisplay::shared().screen.saveScreenshot(std::string(dir) + "/" + name));
  }
}

// The filled part of a progress bar in `area`: the columns showing the theme's blue.
std::pair<int, int> filledColumns(const hvtest::XScreen& screen, hvtest::XScreen::Rect area) {
  std::vector<hvtest::XScreen::Rgb> pixels = screen.pixels(area);
  int first = -1, last = -1;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const hvtest::XScreen::Rgb& p = pixels[i];
    if (p.blue < 150 || p.blue < p.red + 80) continue;
    const int column = static_cast<int>(i % static_cast<size_t>(area.width));
    if (first < 0 || column < first) first = column;
    last = std::max(last, column);
  }
  return {first, last};
}

class UpdaterOnDisplay : public UpdaterProcess {
 protected:
  // The updater's window: 420 by 100, centred on the 1280 by 800 screen; its bar 20 points
  // from the sides, 40 to 60 points from the bottom.
  static constexpr hvtest::XScreen::Rect kWindow{430, 350, 420, 100};
  static constexpr hvtest::XScreen::Rect kBar{kWindow.x + 20, kWindow.y + 40, 380, 20};

  hvtest::XScreen& screen = TestDisplay::shared().screen;

  void SetUp() override {
    if (!TestDisplay::shared().server.ok())
      HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb: " << TestDisplay::shared().server.error());
    ASSERT_TRUE(screen.ok());
    UpdaterProcess::SetUp();
  }
  std::unique_ptr<hvtest::ChildProcess> startOnDisplay(const std::string& url) {
    // The toolkit's caches are no leaks of the updater's (in a sanitizer build).
    const std::string suppressions = (home / "toolkit-leaks.txt").string();
    EXPECT_TRUE(hv::files::writeFile(suppressions, std::string(hvtest::kToolkitLeakSuppressions)).ok());
    return startUpdater(
        url, {"DISPLAY=" + TestDisplay::shared().server.display(), "LSAN_OPTIONS=suppressions=" + suppressions});
  }
  bool shows(hvtest::XScreen::Rect window) {
    const std::vector<hvtest::XScreen::Rect> shown = screen.shownWindows();
    return std::find(shown.begin(), shown.end(), window) != shown.end();
  }
};

TEST_F(UpdaterOnDisplay, ShowsItsWindowWithTheBarWhileTheDownloadIsHeldBackThenStartsTheNewVersion) {
  auto holdBack = std::make_shared<hvtest::HoldBack>();
  service.holdUpdateDownloads(holdBack);
  service.setUpdateArchive("v2.zip", hvtest::zipBytes(goodBundle()));
  auto process = startOnDisplay(service.updateUrl("v2.zip"));
  ASSERT_TRUE(process);

  // Half the archive is there, the rest held back: the window stands centred on the screen,
  // its bar filled from the left but not to the end.
  std::pair<int, int> filled;
  const bool barShown = hvtest::waitUntil(
      [&] {
        filled = filledColumns(screen, kBar);
        return holdBack->reached() && shows(kWindow) && filled.first >= 0;
      },
      hvtest::kHangGuardSeconds);
  saveScreenshot("updater-window.png");
  ASSERT_TRUE(barShown) << hvtest::logsOf("Halvane Updater");
  EXPECT_LE(filled.first, 4);
  EXPECT_LT(filled.second, kBar.width - 20);
  EXPECT_TRUE(fs::exists(installed / "Contents/MacOS/Halvane"));

  holdBack->open();
  EXPECT_EQ(finish(*process), 0) << hvtest::logsOf("Halvane Updater");
  EXPECT_EQ(hvtest::readText((installed / "Contents/Resources/version").string()), "2.0");
  EXPECT_TRUE(hvtest::waitUntil([&] { return fs::exists(home / "launched.txt"); }, hvtest::kHangGuardSeconds));
  EXPECT_FALSE(shows(kWindow));
}

TEST_F(UpdaterOnDisplay, AFailedUpdateShowsTheAlertUntilAPersonAnswersIt) {
  service.setUpdateArchive("a.zip", std::string(4096, 'x'));
  const auto before = tree(installed);
  auto process = startOnDisplay(service.updateUrl("a.zip"));
  ASSERT_TRUE(process);

  // The alert is the one window left once the updater's window has closed.
  std::vector<hvtest::XScreen::Rect> shown;
  const bool alertShown = hvtest::waitUntil(
      [&] {
        shown = screen.shownWindows();
        return hvtest::logsOf("Halvane Updater").find("The update failed") != std::string::npos && shown.size() == 1 &&
               !(shown.front() == kWindow);
      },
      hvtest::kHangGuardSeconds);
  saveScreenshot("updater-alert.png");
  ASSERT_TRUE(alertShown) << hvtest::logsOf("Halvane Updater");
  const hvtest::XScreen::Rect alert = shown.front();
  // Text on it, and it waits for its answer.
  const std::vector<hvtest::XScreen::Rgb> pixels = screen.pixels(alert);
  EXPECT_TRUE(std::any_of(pixels.begin(), pixels.end(),
                          [](const hvtest::XScreen::Rgb& p) { return p.red + p.green + p.blue < 200; }));
  EXPECT_FALSE(process->waitForExit(0).has_value());
  EXPECT_NE(hvtest::logsOf("Halvane Updater")
                .find("Halvane updateError - Halvane cannot be updated due to insufficient privileges."),
            std::string::npos);

  // Return answers its one button, and the updater ends.
  screen.movePointer(alert.x + alert.width / 2, alert.y + alert.height / 2);
  screen.pressKey("Return");
  EXPECT_EQ(process->waitForExit(hvtest::kHangGuardSeconds), 1);
  EXPECT_EQ(tree(installed), before);
  EXPECT_FALSE(fs::exists(home / "launched.txt"));
  EXPECT_TRUE(screen.shownWindows().empty());
}

}  // namespace
