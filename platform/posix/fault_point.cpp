/*
 * Kills the process with SIGKILL when HV_FAULT_POINT names this point, or "name:N" to kill at
 * passage N or later.
 */
#include "hv/fault_point.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

namespace hv {

void faultPoint(std::string_view name) {
  const char* armed = std::getenv("HV_FAULT_POINT");
  if (!armed) return;
  std::string_view point = armed;
  unsigned long passage = 1;
  if (size_t colon = point.rfind(':'); colon != std::string_view::npos) {
    passage = std::strtoul(std::string(point.substr(colon + 1)).c_str(), nullptr, 10);
    point = point.substr(0, colon);
  }
  if (name != point) return;
  // One counter shared by all calls in the process. A passage of 0 or 1 kills at the first
  // passage.
  static std::atomic<unsigned long> reached{0};
  if (++reached >= passage) std::raise(SIGKILL);
}

}  // namespace hv
