// Lines a peer can make the program write at the peer's own rate (a refused connection, a
// bad request): the first few of each minute go out as they come, the rest are counted, and
// the count goes out when the minute is over (at its end, or with the next such line if that
// comes first), when the summary ends, or when the process exits. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class HVLogSummary {
 public:
  static constexpr int kLinesPerMinute = 5;
  static constexpr double kMinute = 60;
  using Writer = std::function<void(const std::string& line)>;

  // `what` names the lines in the count ("WebSocket requests refused"); `write` logs a line.
  HVLogSummary(std::string what, Writer write);
  ~HVLogSummary();
  HVLogSummary(HVLogSummary&& other) noexcept = default;
  HVLogSummary& operator=(HVLogSummary&& other) noexcept;

  // Whether this occurrence's own line goes out; when not, it is counted.
  bool admit();
  // How many were counted and not written yet.
  uint64_t leftOut() const;

 private:
  // Shared with the timer of the minute's end and with the write at exit.
  struct State;
  static void writeCount(State& state);
  // The minute that began at `minuteStart` ends in `seconds`: its count goes out then.
  static void countAtMinuteEnd(const std::shared_ptr<State>& state, double minuteStart, double seconds);
  static void countAtExit(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};
