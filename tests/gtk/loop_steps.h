// A person's steps at a program that waits in loops of its own (a dialog waits for its answer
// in one): each step runs from a timer of the loop, again until it answers that it is done,
// then the next. Answers whether every step was done within the bound (a hang guard only).
#pragma once

#include <functional>
#include <vector>

#include "hv/run_loop.h"

namespace hvtest {

inline bool runLoopSteps(const std::vector<std::function<bool()>>& steps, double bound) {
  size_t next = 0;
  bool busy = false;  // a step may spin the loop (a screenshot) while the timer fires
  auto timer = hv::RunLoop::main().scheduleTimer(0.2, true, [&](hv::Timer&) {
    if (busy || next == steps.size()) return;
    busy = true;
    if (steps[next]()) ++next;
    busy = false;
  });
  const bool done = hv::RunLoop::main().runUntil([&] { return next == steps.size(); }, bound);
  timer->invalidate();
  return done;
}

}  // namespace hvtest
