/*
 * Defines getpeername and getsockname in the test program so calls from any thread come here
 * first; each one bumps one shared counter and is passed on to the next definition found by dlsym
 * with RTLD_NEXT.
 */
#include "socket_address_questions.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>

namespace {

std::atomic<uint64_t> addressQuestionCount{0};

using AddressCall = int (*)(int, sockaddr*, socklen_t*);

AddressCall nextDefinition(const char* name) { return reinterpret_cast<AddressCall>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int getpeername(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length) __THROW {
  // Looked up once, on the first call; counting comes before forwarding, so failed calls count
  // too.
  static const AddressCall next = nextDefinition("getpeername");
  addressQuestionCount.fetch_add(1, std::memory_order_relaxed);
  return next(fd, address, length);
}

extern "C" int getsockname(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length) __THROW {
  static const AddressCall next = nextDefinition("getsockname");
  addressQuestionCount.fetch_add(1, std::memory_order_relaxed);
  return next(fd, address, length);
}

uint64_t hvtest::socketAddressQuestions() { return addressQuestionCount.load(std::memory_order_relaxed); }
