// An answer that a call gives through a callback, at once or later on the main loop, and the
// test's wait for it on the main loop (never for a time).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "hv/run_loop.h"
#include "support/wait_bounds.h"

namespace hvtest {

template <class T>
class LaterAnswer {
 public:
  // The callback to hand the call; the first answer counts, a second one is counted.
  std::function<void(T)> handler() const {
    return [state = state_](T answer) {
      if (!state->value) state->value = std::move(answer);
      ++state->answers;
    };
  }
  bool given() const { return state_->value.has_value(); }
  int answers() const { return state_->answers; }
  // Runs the main loop until the answer came (the test fails when it never does).
  const T& await() const {
    if (!given() &&
        !hv::RunLoop::main().runUntil([state = state_] { return state->value.has_value(); }, kHangGuardSeconds))
      ADD_FAILURE() << "never answered";
    static const T none{};
    return given() ? *state_->value : none;
  }

 private:
  struct State {
    std::optional<T> value;
    int answers = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `call` as a task of the main loop, as a page call or a timer runs there: a wait in it
// for anything but the loop ends a debug build (HV_ASSERT_MAY_WAIT).
inline void runOnTheMainLoop(const std::function<void()>& call) {
  auto ran = std::make_shared<bool>(false);
  hv::RunLoop::main().post([call, ran] {
    call();
    *ran = true;
  });
  if (!hv::RunLoop::main().runUntil([ran] { return *ran; }, kHangGuardSeconds)) ADD_FAILURE() << "the task never ran";
}

}  // namespace hvtest
