// No C++ exception crosses a GLib or WebKit frame: every callback from C runs its body
// through guarded(), which catches what it throws (the termination unwind included) and
// throws it again from a task of the main run loop, where the C frames are gone.
#pragma once

#include <exception>
#include <utility>

namespace hv::gtk {

void handOver(std::exception_ptr error, const char* where) noexcept;

template <class F>
void guarded(const char* where, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    handOver(std::current_exception(), where);
  }
}

}  // namespace hv::gtk
