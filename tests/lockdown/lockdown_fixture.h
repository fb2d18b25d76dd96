// A temporary home on the simulated desktop with its preference tools, and helpers that
// set up and compare the home's preference files.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/MLog.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/sim/desktop.h"
#include "hv/sim/preference_tools.h"
#include "hv/user_defaults.h"
#include "restore/HVRestoreFile.h"
#include "support/init_log.h"
#include "support/temp_home.h"

namespace lockdowntest {

// Every preference file of the home by its path below Preferences, read as values (a file
// holding an empty dictionary is there too: a run leaves no file it did not find).
using PreferenceSnapshot = std::map<std::string, hv::Value>;

inline PreferenceSnapshot snapshotPreferences() {
  PreferenceSnapshot snapshot;
  const std::filesystem::path root = hv::Paths::preferences();
  if (!std::filesystem::exists(root)) return snapshot;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file() || item.path().extension() != ".plist") continue;
    hv::Result<hv::Data> bytes = hv::files::readFile(item.path().string());
    if (!bytes.ok()) continue;
    hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
    hv::Value kept = value.ok() ? value.value() : hv::Value("<unreadable>");
    snapshot[std::filesystem::relative(item.path(), root).string()] = kept;
  }
  return snapshot;
}

// Every preference file by its path below Preferences: its mode, owner and bytes (a link:
// its text).
inline std::map<std::string, std::string> preferenceFiles() {
  std::map<std::string, std::string> files;
  const std::filesystem::path root = hv::Paths::preferences();
  if (!std::filesystem::exists(root)) return files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = item.path().string();
    hv::Result<hv::files::FileAttributes> own = hv::files::attributes(path, false);
    if (!own.ok() || own->type == hv::files::FileType::Directory) continue;
    std::string kept = fmt::format("{:o} {}:{} ", own->mode, own->ownerId, own->groupId);
    if (own->type == hv::files::FileType::Symlink) {
      kept += "-> " + std::filesystem::read_symlink(item.path()).string();
    } else if (hv::Result<hv::Data> bytes = hv::files::readFile(path); bytes.ok()) {
      kept += std::string(bytes->begin(), bytes->end());
    }
    files[std::filesystem::relative(item.path(), root).string()] = kept;
  }
  return files;
}

// Writes one preference as the desktop stores it.
inline void setPreference(const std::string& domain, const std::string& key, hv::Value value,
                          bool currentHost = false) {
  const std::string path = hv::preferenceFilePath(domain, currentHost);
  hv::Dictionary values;
  if (auto bytes = hv::files::readFile(path); bytes.ok())
    if (auto parsed = hv::Value::fromPropertyList(*bytes); parsed.ok() && parsed->asDictionary())
      values = *parsed->asDictionary();
  values.set(key, std::move(value));
  ASSERT_TRUE(
      hv::files::writeFile(path, hv::Value(values).toXMLPropertyList(), {.mode = 0600, .createParents = true}).ok());
}

inline hv::Value preference(const std::string& domain, const std::string& key, bool currentHost = false) {
  auto bytes = hv::files::readFile(hv::preferenceFilePath(domain, currentHost));
  if (!bytes.ok()) return {};
  auto parsed = hv::Value::fromPropertyList(*bytes);
  return parsed.ok() ? (*parsed)[key] : hv::Value();
}

inline hv::Dictionary restoreFile() {
  HVRestoreFile::Contents contents = HVRestoreFile::read();
  return contents.entries;
}

inline bool logged(std::string_view text) { return hvtest::initLogText().find(text) != std::string::npos; }

// Every argument of every command run so far, for checks that a value never reached one.
inline bool anyArgumentContains(std::string_view text) {
  for (const hv::CommandRecord& record : hv::CommandRunner::shared().history())
    for (const std::string& argument : record.arguments)
      if (argument.find(text) != std::string::npos) return true;
  return false;
}

class LockdownFixture : public ::testing::Test {
 protected:
  hvtest::TempHome home;

  void SetUp() override {
    hv::SimDesktop::shared().reset();
    hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
    hv::CommandRunner::shared().clearHistory();
    hv::sim::clearRestartedProcesses();
    MLog::resetForTesting();
    MLog::setInitialLogPath();
  }

  void TearDown() override {
    MLog::resetForTesting();
    hv::SimDesktop::shared().reset();
  }
};

}  // namespace lockdowntest
