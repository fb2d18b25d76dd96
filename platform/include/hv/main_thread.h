// Objects that belong to the main thread (settings, the application delegate, the page
// object, windows) check their callers in debug and test builds; release builds skip it.
#pragma once

namespace hv {

// Whether this is the process's initial thread, the one whose run loop is RunLoop::main().
bool isMainThread();
// Reports an object used off the main thread and aborts.
[[noreturn]] void mainThreadViolation(const char* what, const char* file, int line);

// The main loop's handlers never wait for anything but the loop: a network exchange, a sleep
// or a folder walk in one holds every window, timer and peer of the program, and debug and
// test builds end the program there, naming the call. One of these, made in the handler,
// lets that handler wait: only for a wait that is bounded and whose caller must have the
// answer in the call. `why` says which. A loop the handler spins meanwhile runs its own
// handlers without it.
class MainLoopWaitAllowed {
 public:
  explicit MainLoopWaitAllowed(const char* why);
  ~MainLoopWaitAllowed();
  MainLoopWaitAllowed(const MainLoopWaitAllowed&) = delete;
  MainLoopWaitAllowed& operator=(const MainLoopWaitAllowed&) = delete;

 private:
  int previousLevel_;
};

// Whether a wait here would hold the main loop: on the main thread, in a handler of its
// running loop, with no hv::MainLoopWaitAllowed of that loop level. Release builds answer
// the same (only the check is theirs to skip): a caller that must have an answer in the call
// runs the loop while the work is done elsewhere where this is true, and waits otherwise.
bool waitingHoldsTheMainLoop();

}  // namespace hv

#ifdef NDEBUG
#define HV_ASSERT_MAIN_THREAD(what) ((void)0)
#else
#define HV_ASSERT_MAIN_THREAD(what) \
  (::hv::isMainThread() ? (void)0 : ::hv::mainThreadViolation((what), __FILE__, __LINE__))
#endif
