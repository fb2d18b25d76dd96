// One enforcement tick of the process manager with 100 and 1,000 real processes spawned
// (all ended before the program exits), against the floor: reading every /proc/<pid>/stat
// once with a plain loop. Level 3 conditions: a blacklist that matches none of the
// processes, so the tick reads, matches and reports but signals nothing. Alternating
// rounds after a warm-up; prints the min / median / max of tick time / floor time.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alternating.h"
#include "core/HVSettings.h"
#include "hv/sim/desktop.h"
#include "lockdown/HVProcessManager.h"

// Handed to posix_spawn so that each child starts with this process's environment.
extern char** environ;

namespace {

// Children that sleep until they are ended; all of them are killed and reaped on scope exit.
class SpawnedProcesses {
 public:
  // Starts up to count children that each sleep for an hour. The loop stops at the first failed
  // spawn, so size() can be less than count; main compares the two and exits with 1.
  explicit SpawnedProcesses(size_t count) {
    char program[] = "/bin/sleep";
    char seconds[] = "3600";
    char* argv[] = {program, seconds, nullptr};
    for (size_t i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  // Every child is sent SIGKILL before any is waited for, so they all die together rather than one
  // after another.
  ~SpawnedProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The floor: every /proc/<pid>/stat read once.
size_t readProcOnce() {
  size_t bytes = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  char buffer[1024];
  while (dirent* e = ::readdir(dir)) {
    // Only names that start with 1 to 9 are process folders; entries such as "self" are skipped.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // A single read of at most 1024 bytes; a longer stat file is not read to its end.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // The byte count gives the loop a result for DoNotOptimize to keep, so the reads cannot be
    // dropped.
    if (n > 0) bytes += static_cast<size_t>(n);
  }
  ::closedir(dir);
  return bytes;
}

double seconds(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double floorRound(int ticks) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) benchmark::DoNotOptimize(readProcOnce());
  // Seconds for one pass, averaged over the round; tickRound returns the same unit, so the two can
  // be divided.
  return seconds(start) / ticks;
}

double tickRound(HVProcessManager& manager, int ticks) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) manager.periodicProcessKillerTimerFired();
  return seconds(start) / ticks;
}

// Counts the same entries that readProcOnce visits, so this is every process on the machine, not
// only the spawned ones.
size_t procCount() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(dir);
  }
  return n;
}

}  // namespace

int main() {
  hv::installSimulatedDesktopServices();
  HVSettings& settings = HVSettings::settings();
  // Neither name matches a running process, so a tick reads and matches every process but signals
  // none.
  hv::Array blacklist{hv::Value("hv-bench-nothing"), hv::Value("*no-such-program*")};
  settings.mutableDictionary().set("ProcessesToQuitOnLaunch", hv::Value(blacklist));
  auto manager = std::make_shared<HVProcessManager>();
  manager->setDefaultSecurityLevel(3);
  constexpr int kRounds = 7;
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-10s %10s %12s %12s %8s %8s %8s\n", "spawned", "processes", "floor ms", "tick ms", "min", "median",
              "max");
  std::vector<double> last;
  // Each count gets its own children, and they are killed when the iteration ends, so the 1,000
  // run does not also include the 100 from before.
  for (size_t count : {size_t{100}, size_t{1000}}) {
    SpawnedProcesses spawned(count);
    if (spawned.size() != count) {
      std::fprintf(stderr, "process_tick: only %zu of %zu processes started\n", spawned.size(), count);
      return 1;
    }
    const size_t processes = procCount();
    // Aims for about 20,000 process reads a round, with at least 3 ticks. For example, 1,150
    // processes gives 20000 / 1150 = 17 ticks after integer division.
    const int ticks = std::max(3, static_cast<int>(20000 / processes));
    (void)floorRound(ticks);
    (void)tickRound(*manager, ticks);
    std::vector<double> ratios, floors, tickTimes;
    for (int r = 0; r < kRounds; ++r) {
      double f = 0, t = 0;
      inAlternatingOrder(
          r, [&] { f = floorRound(ticks); }, [&] { t = tickRound(*manager, ticks); });
      floors.push_back(f * 1e3);
      tickTimes.push_back(t * 1e3);
      // Each ratio pairs the tick and floor times of the same round, so load that affects both
      // sides of a round cancels out.
      ratios.push_back(t / f);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(floors.begin(), floors.end());
    std::sort(tickTimes.begin(), tickTimes.end());
    // The per-process figure turns the median tick in milliseconds into microseconds (times 1e3)
    // and divides it by the process count.
    std::printf("%-10zu %10zu %12.3f %12.3f %8.2f %8.2f %8.2f   (tick %.1f us a process)\n", spawned.size(), processes,
                floors[kRounds / 2], tickTimes[kRounds / 2], ratios.front(), ratios[kRounds / 2], ratios.back(),
                tickTimes[kRounds / 2] * 1e3 / static_cast<double>(processes));
    // After the loop this holds only the ratios of the last count, 1,000, which the SUMMARY line
    // reports.
    last = ratios;
  }
  std::printf("(ratio: tick time / one plain read of /proc/<pid>/stat for every process, %d alternating rounds)\n",
              kRounds);
  std::printf("SUMMARY|process-manager tick, 1,000 processes|%.2f|%.2f|%.2f|<= 3|plain /proc read loop\n", last.front(),
              last[kRounds / 2], last.back());
  return 0;
}
