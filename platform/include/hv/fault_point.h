// Named points where a program can be made to die at once, for tests that must end a real
// process at an exact step (a kill in the middle of an update). A point fires only when
// the environment variable HV_FAULT_POINT names it ("name", or "name:N" for the Nth time the
// point is reached); the process then ends by SIGKILL.
#pragma once

#include <string_view>

namespace hv {

void faultPoint(std::string_view name);

}  // namespace hv
