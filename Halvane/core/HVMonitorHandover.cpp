/*
 * Provides the file-level half of the browser and monitor handover in the ORN folder of
 * Application Support: two lock files, the watch record holding the browser's pid and start time
 * as an XML property list, and a check that a launch agent's ProgramArguments name the same
 * browser. Every read goes through readDictionary, which yields nothing for a missing,
 * non-regular, oversized or unparsable file, or one whose root is not a dictionary; the checks
 * built on it then answer false.
 */
#include "core/HVMonitorHandover.h"

#include "hv/files.h"
#include "hv/paths.h"
#include "hv/value.h"

namespace HVMonitorHandover {
namespace {

constexpr const char* kPidKey = "BrowserProcessIdentifier";
constexpr const char* kStartKey = "BrowserProcessStartTime";
// Both files are a few hundred bytes; anything larger is not one of ours.
constexpr uint64_t kMaxBytes = 64 * 1024;

// The name may carry its own subpath; it is always joined below the ORN folder.
std::string ornPath(const std::string& name) { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name); }

std::optional<hv::Dictionary> readDictionary(const std::string& path) {
  if (!hv::files::isRegularFile(path)) return std::nullopt;
  hv::Result<hv::Data> bytes = hv::files::readFile(path, kMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  hv::Result<hv::Value> plist = hv::Value::fromPropertyList(*bytes);
  if (!plist.ok() || !plist->asDictionary()) return std::nullopt;
  return *plist->asDictionary();
}

// A process is identified by its pid and start time together, so a reused pid with another start
// time counts as a different browser.
bool same(const CompanionBrowserProcess::Identity& a, const CompanionBrowserProcess::Identity& b) {
  return a.pid == b.pid && a.startTime == b.startTime;
}

}  // namespace

hv::Result<std::unique_ptr<hv::InstanceLock>> lockAgentAndCopy() {
  const std::string lock = ornPath(".HVMonitorAgent.lock");
  (void)hv::files::createDirectory(hv::files::parentOf(lock), 0700, true);
  // Waits up to kLockWait for the other side, whereas tryLockFinishing gives up at once.
  return hv::InstanceLock::acquire(lock, kLockWait);
}

hv::Result<std::unique_ptr<hv::InstanceLock>> tryLockFinishing() {
  const std::string lock = ornPath(".HVMonitorFinishing.lock");
  (void)hv::files::createDirectory(hv::files::parentOf(lock), 0700, true);
  return hv::InstanceLock::tryAcquire(lock);
}

std::string watchRecordPath() { return ornPath("HVMonitorWatching.plist"); }

hv::Status recordWatching(const CompanionBrowserProcess::Identity& browser) {
  hv::Dictionary record{{kPidKey, hv::Value(static_cast<long long>(browser.pid))},
                        {kStartKey, hv::Value(static_cast<long long>(browser.startTime))}};
  const std::string file = watchRecordPath();
  if (hv::Status made = hv::files::createDirectory(hv::files::parentOf(file), 0700, true); !made) return made;
  hv::files::WriteOptions options;
  // Atomic writing means a reader sees either the old record or the new one, never a partial file.
  options.atomic = true;
  options.mode = 0644;
  return hv::files::writeFile(file, hv::Value(std::move(record)).toXMLPropertyList(), options);
}

bool recordNames(const CompanionBrowserProcess::Identity& browser) {
  std::optional<hv::Dictionary> record = readDictionary(watchRecordPath());
  if (!record) return false;
  const hv::Value& pid = record->get(kPidKey);
  const hv::Value& start = record->get(kStartKey);
  // A negative start time is rejected before the cast to unsigned, where for example -1 would
  // otherwise become a huge value.
  return pid.isInt() && start.isInt() && start.intValue() >= 0 &&
         same(browser, {static_cast<pid_t>(pid.intValue()), static_cast<unsigned long long>(start.intValue())});
}

void removeRecordOf(const CompanionBrowserProcess::Identity& browser) {
  // A record that names another browser, or cannot be read, is left in place.
  if (recordNames(browser)) (void)hv::files::remove(watchRecordPath());
}

bool agentHandsOver(const std::string& agentPlistPath,
                    const std::optional<CompanionBrowserProcess::Identity>& browser) {
  std::optional<hv::Dictionary> agent = readDictionary(agentPlistPath);
  if (!agent) return false;
  std::vector<std::string> arguments;
  if (const hv::Array* programArguments = agent->get("ProgramArguments").asArray())
    for (const hv::Value& argument : *programArguments) arguments.push_back(argument.stringValue().value_or(""));
  std::optional<CompanionBrowserProcess::Identity> handedOver = CompanionBrowserProcess::fromArguments(arguments);
  // Both identities present means they are compared; both absent answers true; only one present
  // answers false.
  return handedOver && browser ? same(*handedOver, *browser) : !handedOver && !browser;
}

}  // namespace HVMonitorHandover
