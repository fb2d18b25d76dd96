// The tests' main: the program's desktop is the simulated one, as in Halvane/main.cpp.
#include <gtest/gtest.h>

#include "hv/sim/desktop.h"

int main(int argc, char** argv) {
  hv::installSimulatedDesktopServices();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
