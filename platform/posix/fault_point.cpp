#include "hv/fault_point.h"

#include <csignal>
#include <cstdlib>

namespace hv {

void faultPoint(std::string_view name) {
  const char* armed = std::getenv("HV_FAULT_POINT");
  if (armed && name == armed) std::raise(SIGKILL);
}

}  // namespace hv
