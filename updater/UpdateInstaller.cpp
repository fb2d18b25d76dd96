/*
 * Carries out the install that the header describes: install() unpacks the archive into the
 * extraction folder, picks and checks the new bundle with newBundle(), ends the old browser with
 * endOldProcess(), then exchanges or moves the new bundle into place. A failed unpack, bundle
 * check or folder-permission test removes the extraction folder before returning. Errors made here
 * share one domain and code, and their text names the step. endOldProcess relies on
 * checkForProcessByPid and waitForOldProcessToEnd, which both read the process table by the pid
 * given at construction.
 */
#include "UpdateInstaller.h"

#include <unistd.h>

#include <cmath>
#include <csignal>

#include "NBProcessInfo.h"
#include "core/CompanionLog.h"
#include "core/SSZipArchive.h"
#include "hv/clock.h"
#include "hv/fault_point.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/strings.h"

namespace updater {
namespace {

// Every install failure made here shares this domain and code 1, so only the text tells the steps
// apart.
hv::Error installError(std::string text) { return hv::Error{"HVUpdaterErrorDomain", 1, std::move(text)}; }

bool hasAppExtension(const std::string& name) {
  // At least one character must come before the suffix, so a bare ".app" is not taken, and the
  // compare is case-sensitive, so "X.APP" is not taken either.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

}  // namespace

UpdateInstaller::UpdateInstaller(Paths paths, pid_t oldProcess) : paths_(std::move(paths)), oldProcess_(oldProcess) {}

// For a bundle path such as "/Applications/Halvane.app" this gives "Halvane", the name that both
// the process check and the executable check expect.
std::string UpdateInstaller::bundleName() const { return hv::lastPathComponentWithoutExtension(paths_.bundle); }

bool UpdateInstaller::checkForProcessByPid() const {
  // A pid of zero or below means there is nothing to end; ViewController passes 0 when -halvanePid
  // is missing.
  if (oldProcess_ <= 0) return false;
  // The trailing slash makes the prefix test below match only items inside this folder.
  const std::string executableFolder = paths_.bundle + "/Contents/MacOS/";
  for (const NBProcess& process : NBProcessInfo::sharedProcessInfo().allProcesses()) {
    // bundleName() is worked out again for each entry; only an entry with both the same pid and
    // the same name decides the answer.
    if (process.pid != oldProcess_ || process.name != bundleName()) continue;
    // Only the browser of this bundle counts: another program of that name is left alone.
    if (process.executablePath.rfind(executableFolder, 0) != 0) return false;
    CLOG_INFO("HV pid {} and process name is {}", process.pid, process.name);
    return true;
  }
  return false;
}

bool UpdateInstaller::waitForOldProcessToEnd(double seconds) const {
  // The process is the one of this pid and start time: a pid taken again is not waited for.
  const std::optional<unsigned long long> started = hv::ProcessTable::startTime(oldProcess_);
  hv::Clock& clock = hv::Clock::shared();
  const double deadline = clock.monotonic() + seconds;
  CLOG_INFO("Waiting up to {:.0f} seconds for pid {} to end on its own", seconds, oldProcess_);
  for (;;) {
    // When no start time could be read at the outset, the process counts as already ended and the
    // wait returns true at once; otherwise a changed start time means the pid now belongs to
    // another process.
    if (!started || !hv::ProcessTable::isRunning(oldProcess_) || hv::ProcessTable::startTime(oldProcess_) != started)
      return true;
    // The deadline is tested after the running test, so a process that ends just at the deadline
    // still counts as ended.
    if (clock.monotonic() >= deadline) return false;
    // Polls every kGracePollInterval (0.1 s), so the 30 s grace is about 300 checks.
    clock.sleepFor(kGracePollInterval);
  }
}

hv::Status UpdateInstaller::endOldProcess() {
  // Counts the signals sent, only for the final log; it stays 0 when no kill was needed.
  int sent = 0;
  // The kill loop runs only when the old browser is found and outlives the grace wait; otherwise
  // the method succeeds at once.
  if (checkForProcessByPid() && !waitForOldProcessToEnd(kGraceBeforeKill)) {
    CLOG_INFO("Process with pid {} did not end within {:.0f} seconds", oldProcess_, kGraceBeforeKill);
    for (int attempt = 1; attempt <= kKillAttempts; ++attempt) {
      CLOG_INFO("SIGKILL delete called with arguments: pid={}, signal=SIGKILL({})", oldProcess_, SIGKILL);
      // The entry is looked up again before each signal and its executable path is handed over
      // with the pid; a missing entry becomes an ESRCH status that is only logged.
      std::optional<hv::ProcessEntry> entry = hv::ProcessTable::find(oldProcess_);
      hv::Status status = entry ? hv::ProcessTable::signalProcessRunning(oldProcess_, entry->executablePath, SIGKILL)
                                : hv::Status(hv::Error{"NSPOSIXErrorDomain", ESRCH, "no such process"});
      ++sent;
      CLOG_INFO("SIGKILL status code: {}", status ? 0 : -1);
      // The wait doubles with each attempt: 2^(attempt-1) gives 1, 2, 4, 8 and 16 s, which is 31 s
      // over the kKillAttempts = 5 attempts.
      const double wait = std::pow(2.0, attempt - 1);
      CLOG_INFO("Waiting {:.0f} seconds before next attempt", wait);
      hv::Clock::shared().sleepFor(wait);
      // Also after the last wait: a process that ended then is gone, not "still running".
      if (!checkForProcessByPid()) break;
      // Reached only when the process still runs after the fifth wait; the extraction folder is
      // not removed on this path.
      if (attempt == kKillAttempts) {
        CLOG_ERROR("Process with pid {} is still running after 5 attempts", oldProcess_);
        return installError("the old browser process is still running");
      }
    }
  }
  CLOG_INFO("Process with pid {} is no longer running after attempt {}", oldProcess_, sent);
  return {};
}

hv::Result<std::string> UpdateInstaller::newBundle() const {
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(paths_.extraction);
  // A listing failure is passed on with its own error, not one made by installError.
  if (!names.ok()) return names.error();
  std::optional<std::string> last;
  for (const std::string& name : *names)
    if (hasAppExtension(name)) last = name;
  if (!last) return installError("the archive holds no application bundle");
  const std::string bundle = paths_.extraction + "/" + *last;
  // A bundle that would not start is no update: a link, or no browser executable inside.
  if (hv::files::isSymlink(bundle) || !hv::files::isDirectory(bundle))
    return installError("the archive's application is not a bundle: " + *last);
  // The executable must carry the installed bundle's name, not the archive bundle's, so an archive
  // whose application has another name is refused.
  const std::string executable = bundle + "/Contents/MacOS/" + bundleName();
  if (!hv::files::isRegularFile(executable) || !hv::files::isExecutable(executable))
    return installError("the archive's application has no executable " + bundleName());
  return bundle;
}

hv::Status UpdateInstaller::install() {
  // Unpacked and checked before anything installed is touched.
  (void)hv::files::removeIfExists(paths_.extraction);
  hv::Error unzipError;
  const bool unzipped =
      SSZipArchive::unzipFileAtPath(paths_.archive, paths_.extraction, true, std::nullopt, &unzipError);
  CLOG_INFO("Unzipping Status :{}", unzipped ? 1 : 0);
  if (!unzipped) {
    CLOG_ERROR("Unable to unzip the file");
    (void)hv::files::removeIfExists(paths_.extraction);
    return installError("the update archive cannot be unpacked: " + unzipError.description);
  }
  (void)hv::files::remove(paths_.archive);
  hv::Result<std::string> bundle = newBundle();
  if (!bundle.ok()) {
    CLOG_ERROR("Unable to use the unpacked update: {}", bundle.error().description);
    (void)hv::files::removeIfExists(paths_.extraction);
    return bundle.error();
  }
  hv::faultPoint("unpacked");

  // A failure to end the old browser returns at once and leaves the extraction folder in place.
  if (hv::Status ended = endOldProcess(); !ended) return ended;

  // The old bundle goes in the swap below; a folder this user may not change refuses it
  // here, before anything installed is touched.
  CLOG_INFO("Attempting to remove file at path: {}", paths_.bundle);
  const size_t slash = paths_.bundle.find_last_of('/');
  // The bundle's parent folder: "/Applications/Halvane.app" gives "/Applications", "/Halvane.app"
  // gives "/", and a path with no slash gives ".".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : paths_.bundle.substr(0, slash);
  // access() tests the real user's write permission on that folder; the test is skipped when
  // nothing is installed yet.
  if (hv::files::existsNoFollow(paths_.bundle) && ::access(parent.c_str(), W_OK) != 0) {
    CLOG_ERROR("File permission denied {}", paths_.bundle);
    (void)hv::files::removeIfExists(paths_.extraction);
    return installError("the browser's folder cannot be changed: " + parent);
  }

  // When nothing is installed at the bundle path, the new bundle is moved there instead of
  // exchanged.
  const bool exists = hv::files::existsNoFollow(paths_.bundle);
  CLOG_INFO("File removal attempt completed. File still exists: {}", exists ? "YES" : "NO");
  hv::faultPoint("before-swap");
  if (exists) {
    CLOG_INFO("File still exists, attempting replace method");
    CLOG_INFO("Replacing file at path: {} with downloaded browser from: {}", paths_.bundle, *bundle);
    hv::Status replaced = hv::files::replaceItem(paths_.bundle, *bundle);
    // The exchange itself decides: what is left of the old bundle is only clean-up.
    const bool installed = replaced.ok() || !hv::files::existsNoFollow(*bundle);
    CLOG_INFO("Replace method result: {}", installed ? "SUCCESS" : "FAILED");
    if (!installed) {
      CLOG_ERROR("Replace method failed with error: {}", replaced.error().description);
      // The extraction folder is not removed on this path.
      return replaced.error();
    }
    CLOG_INFO("Successfully replaced file using replaceItemAtURL method");
  } else {
    // Renames the checked bundle out of the extraction folder to the bundle path.
    if (hv::Status moved = hv::files::move(*bundle, paths_.bundle); !moved) {
      CLOG_ERROR("Copying downloaded HV to the HV Launch path - {}", moved.error().description);
      return moved.error();
    }
    CLOG_INFO("Successfully moved file using moveItemAtPath");
  }
  hv::faultPoint("after-swap");
  return {};
}

}  // namespace updater
