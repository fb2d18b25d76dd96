// Lines a peer can make the program write at the peer's own rate (a refused connection, a
// bad request): the first few of each minute go out as they come, the rest are counted, and
// the count goes out once the minute is over (with the next such line, or when the summary
// ends). Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  struct State {
    std::mutex mutex;
    bool started = false;
    double minuteStart = 0;
    double lastLeftOut = 0;
    int admitted = 0;
    uint64_t leftOut = 0;
  };
  // The count line of what was left out, taken from the state; "" when nothing was.
  std::string takeCount(State& state) const;
  void writeCount();

  std::string what_;
  Writer write_;
  std::unique_ptr<State> state_ = std::make_unique<State>();
};
