// The threads of a process (this one unless a pid is given) that have a given name, as the
// kernel counts them: how often they went to sleep (their voluntary context switches) and
// whether they sleep now. Counts of wake-ups do not depend on how busy the machine is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace hvtest {

inline void forEachThreadNamed(const std::string& threadName, const std::string& pid,
                               const std::function<void(const std::filesystem::path&)>& visit) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == threadName) visit(task.path());
  }
}

// Nothing when no thread has that name.
inline std::optional<uint64_t> threadWakeups(const std::string& threadName, const std::string& pid = "self") {
  std::optional<uint64_t> total;
  forEachThreadNamed(threadName, pid, [&](const std::filesystem::path& task) {
    total = total.value_or(0);
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) *total += std::stoull(line.substr(line.find(':') + 1));
  });
  return total;
}

// Whether every thread of that name sleeps: one that was woken has gone back to sleep.
inline bool threadsAsleep(const std::string& threadName, const std::string& pid = "self") {
  bool asleep = true;
  forEachThreadNamed(threadName, pid, [&](const std::filesystem::path& task) {
    std::string stat;
    std::getline(std::ifstream(task / "stat"), stat);
    const auto end = stat.rfind(')');
    asleep = asleep && end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'S';
  });
  return asleep;
}

}  // namespace hvtest
