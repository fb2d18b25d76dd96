// Installs a downloaded archive over the browser's bundle. Everything that can fail happens
// before the installed bundle is touched: the archive is unpacked (entries are kept inside
// the extraction folder), the new bundle is checked, and the old browser process is ended.
// The bundle is then exchanged in one step, so the bundle path always holds a whole bundle,
// the old one or the new one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "hv/error.h"

namespace updater {

class UpdateInstaller {
 public:
  struct Paths {
    std::string bundle;      // the installed browser bundle (-browserPath)
    std::string archive;     // the downloaded zip
    std::string extraction;  // where the archive is unpacked
  };

  UpdateInstaller(Paths paths, pid_t oldProcess);

  // The whole install; an error names the step that failed.
  hv::Status install();

  // Whether the old browser still runs: the process with that identifier whose name is the
  // bundle's name and whose executable lies in the bundle.
  bool checkForProcessByPid() const;
  // Ends the old browser: it is first given kGraceBeforeKill seconds to end on its own (it
  // quits after handing off, through its whole shut-down, which a kill would cut short),
  // then up to five kill signals with waits of 1, 2, 4, 8 and 16 seconds, checking after
  // each wait.
  hv::Status endOldProcess();
  // The last ".app" item of the extraction folder, once it holds the browser's executable.
  hv::Result<std::string> newBundle() const;

  // The bundle's name without its extension ("Halvane").
  std::string bundleName() const;
  static constexpr int kKillAttempts = 5;
  // Clock seconds: the browser's shut-down pauses 2 s, then puts the desktop back.
  static constexpr double kGraceBeforeKill = 30;
  static constexpr double kGracePollInterval = 0.1;

 private:
  // Whether the old process ended (or gave way to another of its pid) within `seconds`.
  bool waitForOldProcessToEnd(double seconds) const;

  Paths paths_;
  pid_t oldProcess_;
};

}  // namespace updater
