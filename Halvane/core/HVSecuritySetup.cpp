// Stand-in until the security set-up is built: it records each call, remembers and forces
// the cookie policy, starts the snapshot and cache managers, and answers the attribute and
// restore-file questions from the file system.
#include "core/HVSecuritySetup.h"

#include "core/HVAppDelegate.h"
#include "core/HVCacheManager.h"
#include "core/HVCallRecorder.h"
#include "core/HVSystemServices.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "lockdown/HVSnapshotManager.h"

namespace {
// Each call is kept twice: once in this object's list, which calls() returns, and once in the
// shared recorder under the class prefix, such as "HVSecuritySetup.relaunchFinder".
void record(HVSecuritySetup& self, std::vector<std::string>& calls, const char* op) {
  calls.push_back(op);
  HVCallRecorder::shared().record(std::string("HVSecuritySetup.") + op);
}
}  // namespace

HVSecuritySetup::HVSecuritySetup(HVAppDelegate& delegate) : delegate_(delegate) {}

void HVSecuritySetup::performSecuritySetup() {
  record(*this, calls_, "performSecuritySetup");
  HVAppDelegateContext& ctx = delegate_.context();
  HVSystemServices& system = HVSystemServices::shared();
  // The policy is read before it is forced, so the context keeps the setting as it was before this
  // call; the Known flag marks that the value was actually read.
  ctx.originalCookieStorageSetting = static_cast<uint64_t>(system.cookieAcceptPolicy());
  ctx.originalCookieStorageSettingKnown = true;
  // The policy is written only when it differs, so a policy that is already Always is left
  // untouched.
  if (system.cookieAcceptPolicy() != HVCookieAcceptPolicy::Always) system.setCookieAcceptPolicy(HVCookieAcceptPolicy::Always);
  // Managers made by an earlier call are replaced in the context, and each one is started right
  // after it is created.
  ctx.snapshotManager = HVSnapshotManager::create();
  ctx.snapshotManager->startWatching();
  ctx.cacheManager = HVCacheManager::create();
  ctx.cacheManager->startCacheManager();
}

void HVSecuritySetup::runPostflightApplescriptIfNeeded() { record(*this, calls_, "runPostflightApplescriptIfNeeded"); }

void HVSecuritySetup::runLogoutScriptAndForceLogout(bool force) {
  // The flag becomes part of the recorded name, giving "runLogoutScriptAndForceLogout:NO" for
  // false.
  record(*this, calls_, force ? "runLogoutScriptAndForceLogout:YES" : "runLogoutScriptAndForceLogout:NO");
}

void HVSecuritySetup::relaunchFinder() { record(*this, calls_, "relaunchFinder"); }

std::optional<std::vector<uint8_t>> HVSecuritySetup::getDataValueForName(const std::string& name,
                                                                        const std::string& path) {
  // Any failure, including an absent attribute, gives nullopt, and no more than 32768 bytes are
  // requested.
  hv::Result<hv::Data> bytes = hv::files::getXattr(path, name, 32768);
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

std::optional<std::string> HVSecuritySetup::getQuarantine() {
  auto bytes = getDataValueForName("com.apple.quarantine", hv::Bundle::main().bundlePath());
  if (!bytes) return std::nullopt;
  // The bytes are copied as they are, with no check that they form valid UTF-8.
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> HVSecuritySetup::getHalvaneAttributes() {
  auto bytes = getDataValueForName("com.apple.application-instance", hv::Bundle::main().bundlePath());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void HVSecuritySetup::creatingRestoreFilePath() {
  // The path is stored rather than returned, so callers read it from the context afterwards.
  delegate_.context().restoreFilePath = hv::Paths::join(hv::Paths::applicationSupport(), "ORN/restoreFile.plist");
}

bool HVSecuritySetup::checkRestoreFileExists() {
  // The path is rebuilt on each check, which also leaves a current path in the context for later
  // readers.
  creatingRestoreFilePath();
  return hv::files::exists(delegate_.context().restoreFilePath);
}

bool HVSecuritySetup::checkHardRebootStatusWithRestoreFile() {
  record(*this, calls_, "checkHardRebootStatusWithRestoreFile");
  return true;
}
