// A lookup of a service that app/ should have wired but did not. The program never answers
// from a default in its place: it ends, saying which service was missing.
#pragma once

// Logs and prints "no <what> wired", then aborts.
[[noreturn]] void HVUnwiredService(const char* what);
