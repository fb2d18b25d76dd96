/*
 * Tests the snapshot watcher and the list of allowed hot keys. SnapshotTest points the screen
 * capture location at a Shots folder under the test home and makes sure that folder and the
 * desktop exist. Its tests check three things: files created after watching starts and matching
 * the capture type, a .zip or a screen recording name are removed; older files, other names and
 * directories stay; and stopWatching sweeps one last time. The hot key test expects a fixed block
 * of keys followed by the symbolic keys, first from the defaults and then from user settings
 * written into the symbolic hot keys domain.
 */
#include <gtest/gtest.h>

#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/user_defaults.h"
#include "lockdown/HVAllowedHotKeys.h"
#include "lockdown/HVSnapshotManager.h"
#include "lockdown/process_manager_fixture.h"
#include "support/init_log.h"

namespace lockdowntest {
namespace {

// Returns the creation time the file system gives the file, the same clock the watcher compares
// against its start time. The path must exist, because the attribute result is used directly.
double creationDate(const std::string& path) { return hv::files::attributes(path)->creationDate; }

void touch(const std::string& path) {
  // Writes one byte in place, creating parent folders. A failed ASSERT here only returns from this
  // helper; the calling test keeps running.
  ASSERT_TRUE(hv::files::writeFile(path, "x", {.mode = 0644, .atomic = false, .createParents = true}).ok());
}

// File times come from the kernel's coarse clock: files made right after `since` may
// carry the same time. Makes and drops probe files until the clock has moved on.
void letFileTimesPass(const std::string& folder, double since) {
  std::string probe = folder + "/.probe";
  // The bound stops a clock that never moves from hanging the test. Each round creates the probe,
  // reads its time and removes it, so no probe is left behind for the watcher.
  for (int i = 0; i < 1000000; ++i) {
    touch(probe);
    double t = creationDate(probe);
    (void)hv::files::remove(probe);
    // The probe must be strictly later than `since`, so any file made after this point is stamped
    // after the start.
    if (t > since) return;
  }
  FAIL() << "file times do not move";
}

// Gives every snapshot test a desktop and a Shots folder, with the capture location set to
// "~/Shots".
class SnapshotTest : public ProcessManagerFixture {
 protected:
  std::string desktop;
  std::string shots;

  void SetUp() override {
    ProcessManagerFixture::SetUp();
    desktop = hv::Paths::desktop();
    shots = hv::Paths::home() + "/Shots";
    ASSERT_TRUE(hv::files::createDirectory(desktop).ok());
    ASSERT_TRUE(hv::files::createDirectory(shots).ok());
    // The tilde is expanded against the home folder: the next test shows "~/Missing" become home +
    // "/Missing".
    hv::UserDefaults("com.apple.screencapture").setString("location", "~/Shots");
  }
};

TEST_F(SnapshotTest, WhatIsMadeAfterTheStartGoesAndOlderFilesStay) {
  // With the type set to jpg, the .jpg extension counts in any case. Shot.png below is kept
  // because png is no longer the type.
  hv::UserDefaults("com.apple.screencapture").setString("type", "jpg");
  std::vector<std::string> old{desktop + "/Old.jpg", shots + "/Old.zip", desktop + "/Screen Recording old.mov"};
  for (const std::string& f : old) touch(f);
  double start = 0;
  // The start is the newest creation time among the old files. The virtual clock hands the manager
  // this exact time, so old files stamped at it must survive.
  for (const std::string& f : old) start = std::max(start, creationDate(f));
  // Watching starts at the moment the old files were made: not strictly after it.
  hv::ScopedClock atStart(std::make_shared<hv::VirtualClock>(start));
  HVSnapshotManager snapshots;
  snapshots.startWatching();
  // Without this wait, the files made below could carry the start time and be taken for old ones.
  letFileTimesPass(desktop, start);

  // The four are: an upper-case extension, the type in the configured folder, any .zip, and a .mov
  // whose name starts with "Screen Recording".
  const std::vector<std::string> removed{desktop + "/Shot.JPG", shots + "/Shot.jpg", desktop + "/any.zip",
                                         desktop + "/Screen Recording 2026.mov"};
  // A .mov without the recording prefix is kept. So is a name that holds ".jpg" only before its
  // real extension.
  const std::vector<std::string> kept{desktop + "/Shot.png", desktop + "/holiday.mov", desktop + "/notes.txt",
                                      shots + "/Shot.jpg.txt"};
  for (const std::string& f : removed) touch(f);
  for (const std::string& f : kept) touch(f);
  // A directory named like an archive must stay: only files are removed.
  ASSERT_TRUE(hv::files::createDirectory(desktop + "/folder.zip").ok());

  hv::RunLoop::current().runFor(1.5);
  for (const std::string& f : removed) EXPECT_FALSE(hv::files::exists(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(hv::files::exists(f)) << f;
  // Old.jpg and Old.zip match the patterns but predate the start, so age alone keeps them.
  for (const std::string& f : old) EXPECT_TRUE(hv::files::exists(f)) << f;
  EXPECT_TRUE(hv::files::isDirectory(desktop + "/folder.zip"));

  // Stopping sweeps once more, then watching ends.
  touch(desktop + "/Last.jpg");
  snapshots.stopWatching();
  EXPECT_FALSE(hv::files::exists(desktop + "/Last.jpg"));
  EXPECT_FALSE(snapshots.isWatching());
}

TEST_F(SnapshotTest, ANewFileGoesAtOnceAndAMissingFolderDoesNotStopTheSweep) {
  // Sets up the log file so that its text can be searched at the end.
  MLog::setInitialLogPath();
  hv::UserDefaults("com.apple.screencapture").setString("location", "~/Missing");
  auto clock = std::make_shared<hv::VirtualClock>(0);
  hv::ScopedClock atStart(clock);
  HVSnapshotManager snapshots;
  // The configured folder comes first and the desktop second. The folder is listed even though it
  // does not exist.
  EXPECT_EQ(snapshots.snapshotsFolders(), (std::vector<std::string>{hv::Paths::home() + "/Missing", desktop}));
  // With no type set, png is the default extension.
  EXPECT_EQ(snapshots.snapshotsFileExtension(), "png");
  snapshots.startWatching();
  // The folder watch acts on the new file without waiting for the next sweep.
  touch(desktop + "/new.png");
  // runFor(0) handles only the events already pending. The virtual clock is still at 0, so the
  // removal comes from the watch event.
  hv::RunLoop::current().runFor(0);
  EXPECT_FALSE(hv::files::exists(desktop + "/new.png"));
  // A folder that does not exist holds nothing: the sweeps pass it without a word.
  for (int second = 0; second < 3; ++second) {
    // Each virtual second followed by a zero-length run lets a sweep that has come due fire. This
    // happens three times, passing over the missing folder each time.
    clock->advance(1.0);
    hv::RunLoop::current().runFor(0);
  }
  snapshots.stopWatching();
  EXPECT_EQ(hvtest::initLogText().find("Error reading contents of directory"), std::string::npos);
}

// A plain copy of a hot key's code, characters and flags. It lets whole lists, in order, be
// compared with EXPECT_EQ.
struct Key {
  uint16_t code;
  std::string chars;
  uint32_t flags;
  bool operator==(const Key&) const = default;
};

std::vector<Key> keysOf(const std::vector<PTHHotKey>& keys) {
  std::vector<Key> out;
  for (const PTHHotKey& k : keys) out.push_back({k.keyCode(), k.chars(), k.modifierFlags()});
  return out;
}

using AllowedHotKeysTest = ProcessManagerFixture;

TEST_F(AllowedHotKeysTest, FixedKeysThenTheSymbolicKeysAsSetOrByDefault) {
  // This fixed block leads both results unchanged; user settings only affect what follows it.
  const std::vector<Key> fixed{{7, "x", 1048576}, {8, "c", 1048576}, {9, "v", 1048576},        {6, "z", 1048576},
                               {6, "z", 1179648}, {6, "y", 1048576}, {109, "\uF70D", 9306112}, {12, "Q", 393216}};
  const std::vector<Key> defaults{{28, "8", 1572864}, {42, "\\", 1572864}, {27, "-", 1572864}, {24, "=", 1572864},
                                  {47, ".", 1835008}, {43, ",", 1835008},  {28, "8", 1835008}};
  std::optional<std::vector<PTHHotKey>> keys = HVAllowedHotKeys::createAllowedHotKeys();
  ASSERT_TRUE(keys);
  std::vector<Key> expected = fixed;
  expected.insert(expected.end(), defaults.begin(), defaults.end());
  EXPECT_EQ(keysOf(*keys), expected);

  // The user's own settings: one switched off, one on a function key, one on a key
  // outside the function-key table, one of another type.
  auto entry = [](bool enabled, int64_t character, int64_t code, int64_t flags, const char* type = "standard") {
    return hv::Value(
        hv::Dictionary{{"enabled", enabled},
                       {"value", hv::Dictionary{{"type", type}, {"parameters", hv::Array{character, code, flags}}}}});
  };
  // Traced result after the fixed block: "23" and "19" come first; "23" (character 65535, code 96)
  // takes the function-key characters for 96, and "19" (code 50, not in the table) gets empty
  // characters. Three default entries follow. The disabled "15" and the "17" of another type add
  // nothing.
  hv::UserDefaults("com.apple.symbolichotkeys")
      .setObject("AppleSymbolicHotKeys", hv::Value(hv::Dictionary{{"15", entry(false, 56, 28, 1572864)},
                                                                  {"23", entry(true, 65535, 96, 8388608)},
                                                                  {"19", entry(true, 65535, 50, 1048576)},
                                                                  {"17", entry(true, 61, 24, 1048576, "other")},
                                                                  {"25", entry(true, 0x12E, 47, 1835008)}}));
  keys = HVAllowedHotKeys::createAllowedHotKeys();
  ASSERT_TRUE(keys);
  expected = fixed;
  expected.insert(
      expected.end(),
      {{96, "\uF708", 8388608}, {50, "", 1048576}, {47, ".", 1835008}, {43, ",", 1835008}, {28, "8", 1835008}});
  EXPECT_EQ(keysOf(*keys), expected);

  // A code in the function-key table yields its characters, and code 0 yields none. A symbolic key
  // with no default, "99", has no default hot key.
  EXPECT_EQ(HVAllowedHotKeys::hotKeyCharactersForFunctionKeyWithCode(126), "\uF700");
  EXPECT_EQ(HVAllowedHotKeys::hotKeyCharactersForFunctionKeyWithCode(0), std::nullopt);
  EXPECT_EQ(HVAllowedHotKeys::defaultHotKeyForSymbolicKey("99"), std::nullopt);
}

}  // namespace
}  // namespace lockdowntest
