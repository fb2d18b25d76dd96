// Objects that belong to the main thread (settings, the application delegate, the page
// object, windows) check their callers in debug and test builds; release builds skip it.
#pragma once

namespace hv {

// Whether this is the process's initial thread, the one whose run loop is RunLoop::main().
bool isMainThread();
// Reports an object used off the main thread and aborts.
[[noreturn]] void mainThreadViolation(const char* what, const char* file, int line);

}  // namespace hv

#ifdef NDEBUG
#define HV_ASSERT_MAIN_THREAD(what) ((void)0)
#else
#define HV_ASSERT_MAIN_THREAD(what) \
  (::hv::isMainThread() ? (void)0 : ::hv::mainThreadViolation((what), __FILE__, __LINE__))
#endif
