// The simulated desktop's verbs on applications, its window server and its desktop backend
// (internal to the simulation).
#pragma once

#include "hv/desktop_services.h"

namespace hv::simulated {

bool terminateApplication(int pid);
bool hideApplication(int pid);
bool activateApplication(int pid);
Status signal(int pid, int signalNumber);
WindowServer& windowServer();
// Installs the simulation as the desktop backend.
void installDesktopBackend();

}  // namespace hv::simulated
