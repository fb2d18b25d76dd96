// How often this test program has asked the kernel for a socket's addresses (getpeername,
// getsockname, from any thread): it defines both calls itself, counts each and passes it on.
#pragma once

#include <cstdint>

namespace hvtest {

uint64_t socketAddressQuestions();

}  // namespace hvtest
