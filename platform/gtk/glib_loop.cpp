// GLib's main context as an event source of the main run loop: one loop for timers, posted
// tasks, descriptor watches and GTK/WebKit events, in run, runFor and runUntil alike.
#include "glib_loop.h"

#include <glib.h>

#include <atomic>
#include <vector>

#include "boundary.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"

namespace hv::gtk {
namespace {

std::atomic<bool> g_stopped{false};
void (*g_checkBeforeDispatch)() = nullptr;
// The dispatch depth (g_main_depth) the main run loop's rounds give their callbacks, the
// innermost last: a deeper one is a loop of someone else's.
std::vector<int> g_loopDepths;

class GLibSource final : public LoopEventSource {
 public:
  GLibSource() : context_(g_main_context_default()) {}

  double prepare(std::vector<pollfd>& fds) override {
    if (g_stopped.load()) {
      passes_.push_back(Pass{.fds = {}, .acquired = false});
      return -1;
    }
    // The run loop's thread owns the default context for good (acquire nests).
    g_main_context_acquire(context_);
    Pass pass;
    g_main_context_prepare(context_, &pass.priority);
    int timeoutMs = -1;
    for (;;) {
      int needed =
          g_main_context_query(context_, pass.priority, &timeoutMs, pass.fds.data(), static_cast<int>(pass.fds.size()));
      if (needed <= static_cast<int>(pass.fds.size())) {
        pass.fds.resize(static_cast<size_t>(needed));
        break;
      }
      pass.fds.resize(static_cast<size_t>(needed));
    }
    for (const auto& f : pass.fds) fds.push_back(pollfd{f.fd, static_cast<short>(f.events), 0});
    passes_.push_back(std::move(pass));
    return timeoutMs < 0 ? -1 : timeoutMs / 1000.0;
  }

  void dispatch(std::vector<pollfd>& fds) override {
    Pass pass = std::move(passes_.back());
    passes_.pop_back();
    if (!pass.acquired) return;
    for (size_t i = 0; i < pass.fds.size() && i < fds.size(); ++i)
      pass.fds[i].revents = static_cast<gushort>(fds[i].revents);
    // The sources' own checks, or the one before the round, may stop it.
    const bool ready =
        g_main_context_check(context_, pass.priority, pass.fds.data(), static_cast<int>(pass.fds.size()));
    if (ready && !g_stopped.load() && g_checkBeforeDispatch) g_checkBeforeDispatch();
    if (ready && !g_stopped.load()) {
      g_loopDepths.push_back(g_main_depth() + 1);
      g_main_context_dispatch(context_);
      g_loopDepths.pop_back();
    }
    g_main_context_release(context_);
  }

 private:
  // prepare and dispatch pair up per wait; a nested run's pair sits inside the outer one's.
  struct Pass {
    int priority = 0;
    std::vector<GPollFD> fds = std::vector<GPollFD>(16);
    bool acquired = true;
  };
  GMainContext* context_;
  std::vector<Pass> passes_;
};

}  // namespace

void joinGLibToMainLoop() { RunLoop::main().setEventSource(std::make_shared<GLibSource>()); }

void checkBeforeDispatchingGLib(void (*check)()) { g_checkBeforeDispatch = check; }

void stopDispatchingGLib() { g_stopped.store(true); }

bool dispatchedByToolkitLoop() { return g_main_depth() > (g_loopDepths.empty() ? 0 : g_loopDepths.back()); }

void handOver(std::exception_ptr error, const char* where) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      SystemLog::log("Exception in {}: {}", where, e.what());
    } catch (...) {
      // The termination unwind and other non-errors go on without a log line.
    }
    RunLoop::main().post([error] { std::rethrow_exception(error); });
  } catch (...) {
    // Logging or posting failed (out of memory): nothing sensible is left to do.
  }
}

}  // namespace hv::gtk
