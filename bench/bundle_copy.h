// A copy of the program's bundle for the benchmarks that launch the whole program: made
// beside the build (extended attributes work there; /tmp may lack them), pointed at the
// loopback fake of the provider's service and given a launch identity, so it asks for its
// configuration as it does in the field. Also the way those benchmarks start a program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/files.h"
#include "hv/value.h"

namespace benchbundle {

inline std::optional<hv::Value> readPlist(const std::string& path) {
  hv::Result<hv::Data> bytes = hv::files::readFile(path);
  if (!bytes.ok()) return std::nullopt;
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
  if (!value.ok() || !value->isDictionary()) return std::nullopt;
  return *value;
}

inline bool setPlistValue(const std::string& path, const char* key, hv::Value value) {
  std::optional<hv::Value> plist = readPlist(path);
  if (!plist) return false;
  hv::Dictionary dict = *plist->asDictionary();
  dict.set(key, std::move(value));
  return hv::files::writeFile(path, hv::Value(std::move(dict)).toXMLPropertyList()).ok();
}

inline std::string stringAt(const hv::Value& dict, const char* key) {
  const std::string* s = dict[key].asString();
  return s ? *s : std::string();
}

struct BundleCopy {
  std::string work;                              // the folder holding the copy; the caller removes it
  std::string bundle;                            // work + "/Halvane.app"
  hvtest::FakeProviderService::Secrets secrets;  // the copy's, for the fake service
  std::string error;                             // set when the copy could not be made
  std::string executable() const { return bundle + "/Contents/MacOS/Halvane"; }
};

// Copies `source` into a new folder `<name>-XXXXXX` beside it and reads its secrets.
inline BundleCopy copyBundle(const std::filesystem::path& source, const std::string& name) {
  namespace fs = std::filesystem;
  BundleCopy copy;
  if (!fs::exists(source / "Contents/MacOS/Halvane")) return copy.error = "no bundle at " + source.string(), copy;
  copy.work = (fs::absolute(source).parent_path() / (name + "-XXXXXX")).string();
  if (!mkdtemp(copy.work.data())) return copy.error = "cannot make a work folder", copy;
  copy.bundle = copy.work + "/Halvane.app";
  fs::copy(source, copy.bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string settingsPath = copy.bundle + "/Contents/Resources/Settings.plist";
  std::optional<hv::Value> settings = readPlist(settingsPath);
  if (!settings) return copy.error = "cannot read " + settingsPath, copy;
  copy.secrets.shared = stringAt(*settings, "ServiceSharedSecret");
  copy.secrets.cep = stringAt(*settings, "ServiceCEPSecret");
  copy.secrets.salt = stringAt(*settings, "hashSalt");
  if (copy.secrets.salt.empty()) copy.secrets.salt = copy.secrets.shared;
  return copy;
}

// Points the copy at `service` (configuration, update feed, a free command-channel port)
// and gives it a launch identity; empty, or what failed.
inline std::string pointAtService(const BundleCopy& copy, const hvtest::FakeProviderService& service) {
  const std::string settingsPath = copy.bundle + "/Contents/Resources/Settings.plist";
  if (!setPlistValue(settingsPath, "RemoteConfigURL", hv::Value(service.configurationUrl())) ||
      !setPlistValue(settingsPath, "WebSocketServerPort", hv::Value(int64_t{0})) ||
      !setPlistValue(copy.bundle + "/Contents/Info.plist", "SUFeedURL", hv::Value(service.updateFeedUrl())))
    return "cannot point the bundle at the fake service";
  const std::string identity = "PRG-ENV-INST-CAND";
  if (::setxattr(copy.bundle.c_str(), "user.com.apple.application-instance", identity.data(), identity.size(), 0) != 0)
    return "no extended attributes in " + copy.work + ": the program would not ask for its configuration";
  return {};
}

// The times (seconds since 1970) of the lines of a log of the program run with TZ=UTC
// ("yyyy-MM-dd HH:mm:ss.SSS ...") that `matches`, in order; none before one is there.
template <class Matches>
std::vector<double> logLineTimes(const std::string& log, Matches matches) {
  std::vector<double> times;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!matches(line)) continue;
    std::tm tm{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &millis) != 7)
      continue;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    times.push_back(static_cast<double>(timegm(&tm)) + millis / 1000.0);
  }
  return times;
}

// Seconds since 1970, as the log lines count them.
inline double wallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Starts `args` with `env`; standard error is dropped, standard output goes to `out`
// (-1: dropped too). -1 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out = -1) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace benchbundle
