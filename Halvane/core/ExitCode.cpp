#include "core/ExitCode.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/files.h"

namespace {

std::mutex& exitCodeMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::unique_ptr<ExitCode>& sharedExitCode() {
  static auto* exitCode = new std::unique_ptr<ExitCode>;
  return *exitCode;
}

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ExitCode& ExitCode::init() {
  std::lock_guard lock(exitCodeMutex());
  auto& exitCode = sharedExitCode();
  if (!exitCode) exitCode = std::make_unique<ExitCode>();
  return *exitCode;
}

void ExitCode::setShared(std::unique_ptr<ExitCode> exitCode) {
  std::lock_guard lock(exitCodeMutex());
  sharedExitCode() = std::move(exitCode);
}

bool ExitCode::exitCodeReturned() const {
  std::lock_guard lock(mutex_);
  return exitCodeReturned_;
}

void ExitCode::setExitCode(int32_t code) {
  // The path is read before the lock: loading the settings asks this object whether the code
  // was written, so the settings are never waited for while the lock is held.
  std::optional<std::string> path = HVSettings::settings().getExitCodeFilePath();
  std::lock_guard lock(mutex_);
  if (exitCodeReturned_) return;
  if (!path || path->empty()) return;

  // The file is private state: an old file (or a link put in its place) is removed,
  // never followed, and anything else at the path is left alone.
  if (hv::files::isRegularFile(*path) || hv::files::isSymlink(*path)) (void)hv::files::remove(*path);
  if (std::string parent = parentFolder(*path); !parent.empty()) (void)hv::files::createDirectory(parent, 0700, true);
  hv::files::WriteOptions options;
  options.mode = 0600;
  options.atomic = true;  // written beside and renamed into place: a link at the path is replaced
  hv::Status written = hv::files::writeFile(*path, fmt::format("{}", code), options);
  if (!written) HVLOG_WARNING("Failed to write exit code {}: {}", code, written.error().description);
  exitCodeReturned_ = true;
}
