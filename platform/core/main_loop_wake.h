// Deferring the main loop's wake while a thread runs a batch of tasks that never block.
// Internal to the platform layer.
//
// The descriptor thread runs a socket's handler and the tasks it queues while it holds the
// socket's queue. Woken at once, the main loop takes the core from it there (one core, or a
// busy machine), finds the socket's queue still held and leaves its answer queued behind it:
// the answer then waits for the descriptor thread to come back. Woken when the batch is over,
// it finds the queue free and writes the answer itself.
#pragma once

namespace hv::detail {

// While one lives on this thread, a post that must wake the main loop leaves the wake to its
// end. Only around work that never blocks: the main loop stays asleep until then.
class DeferMainLoopWake {
 public:
  DeferMainLoopWake();
  ~DeferMainLoopWake();
  DeferMainLoopWake(const DeferMainLoopWake&) = delete;
  DeferMainLoopWake& operator=(const DeferMainLoopWake&) = delete;
};

// Wakes the main loop now if this thread owes it a wake (before this thread waits for it).
void wakeMainLoopIfOwed();

// Whether this thread runs handlers where their descriptors were seen ready, with their
// queues' tasks (inside a DeferMainLoopWake: the descriptor thread). Those never block.
bool runsReadyHandlers();
// Reports a blocking call (`what`) made by such a handler and aborts: the main loop sleeps
// through its deferred wake, and every descriptor's events wait for the blocked thread.
[[noreturn]] void readyHandlerBlocks(const char* what, const char* file, int line);

// Whether this is the main thread while its loop runs (in a timer, a task, a watch or a
// toolkit event of it) with no hv::MainLoopWaitAllowed of that loop level: a wait here for
// anything but the loop (the network, a sleep, a folder walk) holds every window, timer and
// peer of the program. Spinning the loop itself is no such wait.
bool mainLoopMustNotWait();
// Reports such a wait (`what`) and aborts.
[[noreturn]] void mainLoopHandlerWaits(const char* what, const char* file, int line);

}  // namespace hv::detail

// The platform's waits for a loop (a run loop spun, a sync onto the main queue) check it in
// debug and test builds, like HV_ASSERT_MAIN_THREAD; release builds skip it.
#ifdef NDEBUG
#define HV_ASSERT_MAY_BLOCK(what) ((void)0)
#else
#define HV_ASSERT_MAY_BLOCK(what) \
  (::hv::detail::runsReadyHandlers() ? ::hv::detail::readyHandlerBlocks((what), __FILE__, __LINE__) : (void)0)
#endif

// The waits for something other than a loop (a network exchange, a sleep, a folder walk)
// check both: the handlers that run where they are ready, and the main loop's handlers.
#ifdef NDEBUG
#define HV_ASSERT_MAY_WAIT(what) ((void)0)
#else
#define HV_ASSERT_MAY_WAIT(what)                                                                          \
  (::hv::detail::runsReadyHandlers()     ? ::hv::detail::readyHandlerBlocks((what), __FILE__, __LINE__)   \
   : ::hv::detail::mainLoopMustNotWait() ? ::hv::detail::mainLoopHandlerWaits((what), __FILE__, __LINE__) \
                                         : (void)0)
#endif
