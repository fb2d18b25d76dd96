// The scripts around the update demo of `make run`: an archive that is cut short or holds
// no usable bundle is named with what is wrong with it (one line, no interpreter trace),
// and a long phase of the run says that it still runs while it shows nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companions/companion_process.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "support/build_paths.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

namespace {

using ZipEntry = hvtest::RawZipEntry;

const std::string kInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleShortVersionString</key><string>1.0.1</string></dict></plist>\n";

// Scripts are taken from the source tree named by HV_SOURCE_DIR, so each test runs the checked-out
// copy.
std::string script(const std::string& name) { return std::string(HV_SOURCE_DIR) + "/scripts/" + name; }

// If the command cannot be started, the test fails and gets status -1 with empty output, so the
// expectations that follow fail on those values instead of reading an empty result.
hv::CommandResult run(hv::Command command) {
  hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(command);
  EXPECT_TRUE(result.ok()) << command.program;
  return result.ok() ? *result : hv::CommandResult{-1, 0, false, "", ""};
}

struct ArchiveCase {
  const char* name;
  std::string bytes;
  // Compared whole against the single standard-error line that follows "<archive>: ".
  std::string says;  // on standard error; empty: the version is printed
};

class UpdateArchiveSettings : public ::testing::TestWithParam<ArchiveCase> {};

// A bad archive must fail both the version and the point command with status 1 and exactly one
// standard-error line, "<archive>: <message>", so any interpreter trace breaks the equality.
TEST_P(UpdateArchiveSettings, NamesWhatIsWrongWithTheArchive) {
  const ArchiveCase& c = GetParam();
  hvtest::TempHome home;
  const std::string archive = (home / "Halvane-1.0.1.zip").string();
  ASSERT_TRUE(hv::files::writeFile(archive, c.bytes).ok());
  hv::CommandResult version = run(hv::Command("python3", {script("update-archive-settings"), "version", archive}));
  // Only the good case stops here; it is never pointed at a service.
  if (c.says.empty()) {
    EXPECT_EQ(version.exitStatus, 0) << version.standardError;
    EXPECT_EQ(version.standardOutput, "1.0.1\n");
    return;
  }
  EXPECT_EQ(version.exitStatus, 1);
  EXPECT_EQ(version.standardError, archive + ": " + c.says + "\n");
  // Pointing it at a run's service meets the same archive and says the same.
  const std::string settings = (home / "Settings.plist").string(), info = (home / "Info.plist").string();
  // Settings and Info are real property lists with the keys a run's service would hold, so a
  // failure of point can come only from the archive.
  ASSERT_TRUE(hv::files::writeFile(settings, std::string("<plist version=\"1.0\"><dict><key>RemoteConfigURL</key>"
                                                         "<string>https://x</string><key>WebSocketServerPort</key>"
                                                         "<integer>1</integer></dict></plist>"))
                  .ok());
  ASSERT_TRUE(hv::files::writeFile(info, std::string("<plist version=\"1.0\"><dict><key>SUFeedURL</key>"
                                                     "<string>https://x/feed</string></dict></plist>"))
                  .ok());
  hv::CommandResult point =
      run(hv::Command("python3", {script("update-archive-settings"), "point", archive, settings, info}));
  EXPECT_EQ(point.exitStatus, 1);
  EXPECT_EQ(point.standardError, archive + ": " + c.says + "\n");
}

const std::string kGood = hvtest::zipBytes({ZipEntry{"Halvane.app/Contents/Info.plist", kInfo},
                                            ZipEntry{"Halvane.app/Contents/Resources/Settings.plist", kInfo}});
// Shared by cutshort and notazip: neither set of bytes opens as a zip at all.
const std::string kWhole =
    "not a whole zip archive, it may be cut short or damaged (File is not a zip file): make it again with "
    "scripts/make-update-archive";

// Cutting the last 30 bytes of kGood removes its 22-byte end-of-central-directory record, so the
// archive is unreadable, not merely missing an entry. The name of each case becomes its gtest
// parameter name.
INSTANTIATE_TEST_SUITE_P(
    Archives, UpdateArchiveSettings,
    ::testing::Values(
        ArchiveCase{"good", kGood, ""}, ArchiveCase{"cutshort", kGood.substr(0, kGood.size() - 30), kWhole},
        ArchiveCase{"notazip", std::string(300, 'x'), kWhole},
        ArchiveCase{"nobundle", hvtest::zipBytes({ZipEntry{"readme.txt", "x"}}),
                    "expected one .app bundle at the top, found none"},
        ArchiveCase{"noinfo", hvtest::zipBytes({ZipEntry{"Halvane.app/Contents/Resources/Settings.plist", kInfo}}),
                    "the archive has no Halvane.app/Contents/Info.plist: make it with scripts/make-update-archive"},
        ArchiveCase{"infonotaplist",
                    hvtest::zipBytes({ZipEntry{"Halvane.app/Contents/Info.plist", "junk"},
                                      ZipEntry{"Halvane.app/Contents/Resources/Settings.plist", kInfo}}),
                    "Halvane.app/Contents/Info.plist is no property list (Invalid file)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The phase ends once it has said it still runs: its line, no hidden output, its status.
TEST(Phase, ASilentPhaseSaysThatItStillRunsAndEndsWithItsStatus) {
  hvtest::TempHome home;
  const std::string out = (home / "out.txt").string();
  // Outside, $0 is the phase script and $1 the output file. Inside, the child gets that file as
  // its $0, prints "hidden", then polls the file until the phase has written its tick line, and
  // exits 7. So the run ends only after a tick has been shown.
  hv::Command command("bash",
                      {"-c",
                       "bash \"$0\" --quiet 'Waiting here' bash -c "
                       "'echo hidden; until grep -qs \"still waiting here\" \"$0\"; do sleep 0.05; done; exit 7' "
                       "\"$1\" >\"$1\"",
                       script("phase"), out});
  // Handed to the phase script through the environment.
  command.environment["PHASE_TICK"] = "1";
  hv::CommandResult result = run(command);
  // Status 7 shows that the phase ends with its command's own status.
  EXPECT_EQ(result.exitStatus, 7) << result.standardError;
  const std::string text = hvtest::readText(out);
  // rfind at position 0 checks a prefix: the title line comes first, directly followed by the tick
  // line.
  EXPECT_EQ(text.rfind("Waiting here\n  ... still waiting here (", 0), 0u) << text;
  // With --quiet, the child's own output must not reach the file.
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

}  // namespace
