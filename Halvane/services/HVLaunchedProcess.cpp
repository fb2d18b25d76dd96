/*
 * Holds one process identity under a mutex inside a holder that is never destroyed. Setting it,
 * forgetting it on an end notice and asking for it all take that lock.
 */
#include "services/HVLaunchedProcess.h"

#include <mutex>

namespace {

struct Known {
  std::mutex mutex;
  std::optional<hv::ProcessIdentity> process;
};

Known& launched() {
  static auto* known = new Known;  // asked on queue threads that may outlive main()
  return *known;
}

}  // namespace

// A pid of zero or below stores nothing, which clears any identity already held.
void HVLaunchedProcess::set(int pid) { set(pid > 0 ? hv::ProcessTable::identityOf(pid) : std::nullopt); }

void HVLaunchedProcess::set(std::optional<hv::ProcessIdentity> process) {
  Known& known = launched();
  std::lock_guard lock(known.mutex);
  known.process = process;
}

void HVLaunchedProcess::ended(int pid) {
  Known& known = launched();
  std::lock_guard lock(known.mutex);
  if (known.process && known.process->pid == pid) known.process.reset();
}

std::optional<hv::ProcessIdentity> HVLaunchedProcess::known() {
  Known& known = launched();
  std::lock_guard lock(known.mutex);
  return known.process;
}
