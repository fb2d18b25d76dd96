/*
 * Reads and raises the process's soft limit on open descriptors and tells whether free descriptors
 * are running low; an unlimited soft limit reads as nullopt and never counts as low.
 */
#include "hv/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace hv {

std::optional<uint64_t> openDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::optional<uint64_t> raiseOpenDescriptorLimit() {
  rlimit limit{};
  // The soft limit is raised to the hard limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);  // refused: the old limit stays, and is answered
  }
  return openDescriptorLimit();
}

bool descriptorsAreShort() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // F_DUPFD returns the lowest free descriptor number; failing to get one counts as short.
  const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (lowestFree < 0) return true;
  ::close(lowestFree);
  // Short when that number plus kDescriptorReserve reaches the soft limit, as if every number
  // above it were taken.
  return static_cast<rlim_t>(lowestFree) + kDescriptorReserve >= limit.rlim_cur;
}

}  // namespace hv
