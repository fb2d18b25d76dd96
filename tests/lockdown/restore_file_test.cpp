// Restore files that were tampered with or damaged: refused or skipped with a log line,
// and no value from them reaches a command.
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/desktop_states.h"
#include "lockdown/lockdown_fixture.h"

namespace lockdowntest {
namespace {

class RestoreFileTest : public LockdownFixture {
 protected:
  static void writeRestoreFile(const hv::Dictionary& entries) { ASSERT_TRUE(HVRestoreFile::write(entries).ok()); }
};

// Entries it cannot use are never put back: they stay in the file as they were (with the
// relaunch guard) for a person or a later version, and so does every value that may have
// had no value before when the list of those cannot be read whole.
TEST_F(RestoreFileTest, EntriesOfTheWrongTypeUnknownOrTooLargeAreKeptAndTheRestIsRestored) {
  const std::string huge(100000, 'a');
  setPreference("com.apple.dashboard", "mcx-disabled", hv::Value(true));
  setPreference("com.apple.dock", "autohide", hv::Value(true));
  const hv::Dictionary written{
      {"com.apple.dashboard mcx-disabled", "Remove"},         // good
      {"handoffEnabled1", "YES; touch /tmp/pwned"},           // a text where a boolean belongs
      {"com.apple.dock HIToolbox", "2 && killall Finder"},    // a text where an integer belongs
      {"autohide", hv::Value(false)},                         // good
      {"autohide-delay", "1000; reboot"},                     // ends the auto-hide restore there
      {"com.apple.screencapture target", huge},               // too large
      {"PresentationModeGlobal", hv::Array{"functionKeys"}},  // an array where a text belongs
      {"com.evil.domain key", "value"},                       // unknown
      {"absentPreferences", hv::Array{hv::Dictionary{{"domain", "com.apple.loginwindow"}, {"key", "autoLoginUser"}},
                                      hv::Dictionary{{"domain", "com.apple.dock"}, {"key", "autohide"}}}},
      {"emptyPreferenceFiles",  // a file the lockdown never writes
       hv::Array{hv::Dictionary{{"domain", "com.apple.loginwindow"}, {"bytes", hv::Data{'x'}}, {"mode", 0644}}}},
  };
  writeRestoreFile(written);

  HVSystemLockdown lockdown;
  lockdown.stopLockdown();

  EXPECT_TRUE(preference("com.apple.dashboard", "mcx-disabled").isNull());
  // "autohide" may have had no value before: with its list unreadable it is left alone.
  EXPECT_EQ(preference("com.apple.dock", "autohide"), hv::Value(true));
  EXPECT_TRUE(logged("Restore file: entry handoffEnabled1 skipped: wrong type or too large"));
  EXPECT_TRUE(logged("Restore file: entry com.apple.screencapture target skipped"));
  EXPECT_TRUE(logged("Restore file: unknown key skipped"));
  EXPECT_TRUE(logged("Restore file: entry absentPreferences skipped"));
  EXPECT_TRUE(logged("Restore file: entry emptyPreferenceFiles skipped"));
  EXPECT_FALSE(hv::files::existsNoFollow(hv::preferenceFilePath("com.apple.loginwindow")));
  EXPECT_TRUE(logged("Restore file: entry autohide held back with the absent-preference list"));
  for (const char* pasted : {"touch", "killall Finder", "reboot", "aaaaaaaaaa", "loginwindow", "com.evil"})
    EXPECT_FALSE(anyArgumentContains(pasted)) << pasted;
  EXPECT_FALSE(lockdown.restoreComplete());
  // Everything but the entry put back, byte for byte as it was.
  hv::Dictionary left = written;
  left.remove("com.apple.dashboard mcx-disabled");
  auto bytes = hv::files::readFile(HVRestoreFile::path());
  ASSERT_TRUE(bytes.ok());
  auto kept = hv::Value::fromPropertyList(*bytes);
  ASSERT_TRUE(kept.ok() && kept->asDictionary());
  for (const auto& [key, value] : left) EXPECT_EQ(kept->asDictionary()->get(key), value) << key;
  EXPECT_EQ(kept->asDictionary()->size(), left.size());
}

TEST_F(RestoreFileTest, ATextWithShellCharactersIsWrittenAsOneValue) {
  const std::string target = "clipboard\"; rm -rf ~; echo \"";
  setPreference("com.apple.screencapture", "target", hv::Value("file"));
  writeRestoreFile(hv::Dictionary{{"com.apple.screencapture target", target}});
  HVSystemLockdown().stopLockdown();
  EXPECT_EQ(preference("com.apple.screencapture", "target"), hv::Value(target));
}

TEST_F(RestoreFileTest, AFileThatIsNoPlainDictionaryIsRefusedWhole) {
  const std::string elsewhere = hv::Paths::join(home.path().string(), "elsewhere.plist");
  struct Damage {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* logLine;
  };
  const std::vector<Damage> damages = {
      {"a link in its place",
       [&](const std::string& path) {
         ASSERT_TRUE(hv::files::writeFile(
                         elsewhere,
                         hv::Value(hv::Dictionary{{"com.apple.dashboard mcx-disabled", "Remove"}}).toXMLPropertyList())
                         .ok());
         ASSERT_TRUE(hv::files::createDirectory(hv::files::parentOf(path), 0700).ok());
         ASSERT_TRUE(hv::files::createSymlink(elsewhere, path).ok());
       },
       "Restore file refused: not a regular file"},
      {"too large",
       [&](const std::string& path) {
         hv::Dictionary big{{"com.apple.dashboard mcx-disabled", "Remove"},
                            {"pbs", hv::Dictionary{{"padding", std::string(2 * 1024 * 1024, 'x')}}}};
         ASSERT_TRUE(HVRestoreFile::write(big, path).ok());
       },
       "Restore file refused:"},
      {"not a property list",
       [&](const std::string& path) {
         ASSERT_TRUE(
             hv::files::writeFile(path, std::string_view("left by a crashed run"), {.createParents = true}).ok());
       },
       "Restore file refused: not a property-list dictionary"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    hvtest::TempHome caseHome;
    MLog::setInitialLogPath();
    const std::string path = HVRestoreFile::path();
    setPreference("com.apple.dashboard", "mcx-disabled", hv::Value(true));
    damage.make(path);

    HVSystemLockdown().stopLockdown();

    EXPECT_EQ(preference("com.apple.dashboard", "mcx-disabled"), hv::Value(true));
    EXPECT_TRUE(logged(damage.logLine));
    // The only record of the values from before stays for a later try or a person.
    EXPECT_TRUE(hv::files::existsNoFollow(path));
  }
  // Nothing was written through the link.
  EXPECT_EQ(hv::Value::fromPropertyList(hv::files::readFile(elsewhere).value()).value(),
            hv::Value(hv::Dictionary{{"com.apple.dashboard mcx-disabled", "Remove"}}));
}

TEST_F(RestoreFileTest, AnUnreadableFileLeftAtStartIsReplacedByThisStartsValues) {
  ASSERT_TRUE(hv::files::writeFile(HVRestoreFile::path(), std::string_view("garbage"), {.createParents = true}).ok());
  featuresOn();
  const PreferenceSnapshot before = snapshotPreferences();
  HVSystemLockdown lockdown;
  lockdown.startLockdown();
  EXPECT_EQ(restoreFile().get("com.apple.screencapture target"), hv::Value("clipboard"));
  lockdown.stopLockdown();
  EXPECT_EQ(snapshotPreferences(), before);
}

// A start over a file it could not keep whole switches nothing off: its own records would
// replace the entries it cannot read.
TEST_F(RestoreFileTest, AStartOverEntriesItCannotReadSwitchesNothingAndKeepsThem) {
  featuresOn();
  const PreferenceSnapshot before = snapshotPreferences();
  writeRestoreFile(hv::Dictionary{{"handoffEnabled1", "garbled"}, {"someNewerKey", 1}});
  HVSystemLockdown lockdown;
  lockdown.startLockdown();
  EXPECT_TRUE(lockdown.startFailure().has_value());
  EXPECT_FALSE(lockdown.restoreComplete());
  EXPECT_EQ(snapshotPreferences(), before);
  auto bytes = hv::files::readFile(HVRestoreFile::path());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hv::Value::fromPropertyList(*bytes).value(),
            hv::Value(hv::Dictionary{{"handoffEnabled1", "garbled"}, {"someNewerKey", 1}}));
}

TEST_F(RestoreFileTest, AnEarlierRunsValuesWinOverWhatTheStartFindsLocked) {
  // An earlier run switched the target and the thumbnail off and ended without stopping.
  setPreference("com.apple.screencapture", "target", hv::Value("file"));
  setPreference("com.apple.screencapture", "show-thumbnail", hv::Value(false));
  writeRestoreFile(hv::Dictionary{{"com.apple.screencapture target", "clipboard"},
                                  {"com.apple.screencapture show-thumbnail", true},
                                  {"ACA_Preference", hv::Dictionary{{"ApplicationName", "Reader"}}}});
  HVSystemLockdown lockdown;
  lockdown.startLockdown();
  EXPECT_EQ(restoreFile().get("com.apple.screencapture target"), hv::Value("clipboard"));
  lockdown.stopLockdown();
  EXPECT_EQ(preference("com.apple.screencapture", "target"), hv::Value("clipboard"));
  EXPECT_EQ(preference("com.apple.screencapture", "show-thumbnail"), hv::Value(true));
}

}  // namespace
}  // namespace lockdowntest
