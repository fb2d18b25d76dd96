// The tests' main: the program's desktop is the simulated one, as in Halvane/main.cpp.
#include <gtest/gtest.h>

#include "hv/sim/desktop.h"
#include "services/HVPageSession.h"
#include "support/hang_guard.h"
#include "support/lockdown_stand_ins.h"
#include "support/page_service_stand_ins.h"

int main(int argc, char** argv) {
  hv::installSimulatedDesktopServices();
  // The program wires its real services in app/; a test that does not build that wiring
  // works against the recording stand-ins.
  HVInstallStandInPageServices();
  HVInstallLockdownStandIns();
  // One page session for the run, as HVWireServices() makes the program's; the tests hand
  // it to the services they build and reset it where they used to reset its pieces.
  static auto* session = new HVPageSession();
  HVPageSession::setCurrent(session);
  testing::InitGoogleTest(&argc, argv);
  // Generous for a loaded two-core machine: the slowest steps start the real program and its
  // web engine several times.
  hv::test::installHangGuard(300);
  return RUN_ALL_TESTS();
}
