// The updater as a real process against the fake service: a good archive replaces the
// installed bundle, ends the old browser and starts the new one with the updater's
// arguments; every kind of bad archive or download, and a kill of the updater before the
// swap, leaves the old bundle as it was and a clear error.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "companions/companion_process.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "fixtures/fake_service/protocol_splitter.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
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
    if (entry.is_symlink()) out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) out[rel] = hvtest::readText(entry.path().string());
    else out[rel] = "/";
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
    hvtest::writePlist((installed / "Contents/Info.plist").string(), hv::Value(hv::Dictionary{{"CFBundleVersion", "1.0"}}));
    ASSERT_TRUE(hv::files::writeFile((installed / "Contents/Resources/version").string(), std::string("1.0")).ok());
    fs::copy_file("/bin/sleep", installed / "Contents/MacOS/Halvane");
    fs::create_directories(updater.parent_path());
    ASSERT_TRUE(hv::files::copy(hvtest::builtBundle() + "/Contents/MacOS/Halvane Updater.app", updater.string()).ok());
    oldBrowser = hvtest::ChildProcess::start((installed / "Contents/MacOS/Halvane").string(), {"600"});
    ASSERT_TRUE(oldBrowser);
  }

  std::vector<std::string> arguments(const std::string& url) {
    return {"-updateURL", url, "-browserPath", installed.string(), "-halvaneAttributes", "PRG-ENV-INST-CAND",
            "-updateError", "%appName% cannot be updated due to insufficient privileges.", "-halvanePid",
            std::to_string(oldBrowser->pid()), "-hvWatcherPath", (updater.parent_path() / "HVWatcher").string(),
            "-isUpgrade", "YES", "-url", "https://exam.example/start"};
  }

  // Runs the updater to its end; its exit status (-signal when killed).
  int runUpdater(const std::string& url, std::vector<std::string> env = {}) {
    env.push_back("HV_EXTRA_CA_FILE=" + hvtest::TestCertificates::shared().caFile);
    auto process = hvtest::ChildProcess::start((updater / "Contents/MacOS/Halvane Updater").string(), arguments(url), env);
    std::optional<int> status = process ? process->waitForExit(120) : std::nullopt;
    return status.value_or(-1000);
  }
};

TEST_F(UpdaterProcess, GoodArchiveReplacesTheBundleAndStartsTheNewVersionWithTheSameArguments) {
  service.setUpdateArchive("v2.zip", hvtest::zipBytes(goodBundle()));
  const std::string url = service.updateUrl("v2.zip");
  EXPECT_EQ(runUpdater(url), 0) << hvtest::logsOf("Halvane Updater");

  EXPECT_EQ(oldBrowser->waitForExit(10), -SIGKILL);
  EXPECT_EQ(hvtest::readText((installed / "Contents/Resources/version").string()), "2.0");
  hv::Result<hv::Data> attribute = hv::files::getXattr(installed.string(), "com.apple.application-instance");
  ASSERT_TRUE(attribute.ok());
  EXPECT_EQ(std::string(attribute->begin(), attribute->end()), "PRG-ENV-INST-CAND");
  // Nothing of the download is left beside the updater.
  EXPECT_FALSE(fs::exists(updater.parent_path() / "halvane.zip"));
  EXPECT_FALSE(fs::exists(updater.parent_path() / "Halvane Updater"));

  ASSERT_TRUE(hvtest::waitUntil([&] { return fs::exists(home / "launched.txt"); }, 30));
  std::vector<std::string> expected{(installed / "Contents/MacOS/Halvane").string(),
                                    (updater / "Contents/MacOS/Halvane Updater").string()};
  for (const std::string& a : arguments(url)) expected.push_back(a);
  std::string lines;
  for (const std::string& a : expected) lines += a + "\n";
  EXPECT_TRUE(hvtest::waitUntil([&] { return hvtest::readText((home / "launched.txt").string()) == lines; }, 10))
      << hvtest::readText((home / "launched.txt").string());
}

struct BadUpdate {
  const char* name;
  std::function<void(hvtest::FakeProviderService&)> serve;
  std::string path;  // on the service; a full URL when it has a scheme
  std::string env;   // an extra environment entry
  std::string reason;  // what the log says (none for a killed updater)
};

void PrintTo(const BadUpdate& bad, std::ostream* os) { *os << bad.name; }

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
  if (bad.reason.empty())
    EXPECT_EQ(status, -SIGKILL);
  else
    EXPECT_NE(log.find("The update failed: " + bad.reason), std::string::npos) << log;
}

const std::string kGood = hvtest::zipBytes(goodBundle());

INSTANTIATE_TEST_SUITE_P(
    Archives, UpdaterFailures,
    ::testing::Values(
        BadUpdate{"truncated", [](auto& s) { s.setUpdateArchive("a.zip", kGood.substr(0, kGood.size() / 2)); }, "a.zip", "", "the update archive cannot be unpacked"},
        BadUpdate{"corrupt", [](auto& s) { s.setUpdateArchive("a.zip", std::string(4096, 'x')); }, "a.zip", "", "the update archive cannot be unpacked"},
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
        BadUpdate{"noapp", [](auto& s) { s.setUpdateArchive("a.zip", hvtest::zipBytes({ZipEntry{"readme.txt", "x"}})); },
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

}  // namespace
