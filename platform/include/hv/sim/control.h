// The simulation's control headers (hv/sim/) set up and drive the simulated desktop. Only the
// simulation, the tests and the program's choice of backend may include them: targets that
// may define HV_SIM_CONTROL (see CMakeLists.txt); the program reads the desktop through the
// portable interfaces of hv/.
#pragma once

#ifndef HV_SIM_CONTROL
#error "hv/sim/ is the simulated desktop's control API: read the desktop through hv/desktop_services.h"
#endif
