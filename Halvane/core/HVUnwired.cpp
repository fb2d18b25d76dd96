/*
 * Reports a missing service to the log and to standard error, then aborts the process.
 */
#include "core/HVUnwired.h"

#include <cstdio>
#include <cstdlib>

#include "core/MLog.h"

void HVUnwiredService(const char* what) {
  HVLOG_ERROR("No {} wired: the program cannot go on without it; ending", what);
  std::fprintf(stderr, "Halvane: no %s wired (app/ wires every service); aborting\n", what);
  std::fflush(stderr);
  std::abort();
}
