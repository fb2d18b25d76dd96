// The simulated desktop's verbs on applications and its window server (internal to the
// simulation).
#pragma once

#include "hv/desktop_services.h"

namespace hv::simulated {

bool terminateApplication(int pid);
bool hideApplication(int pid);
bool activateApplication(int pid);
Status signal(int pid, int signalNumber);
WindowServer& windowServer();

}  // namespace hv::simulated
