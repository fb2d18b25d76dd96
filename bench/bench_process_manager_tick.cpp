// One enforcement tick of the process manager over N real processes (spawned here, at most
// 5,000, all ended before the program exits), against the floor: reading /proc once with a
// plain loop. Both run at level 3 conditions: a blacklist that matches none of the spawned
// processes, so the tick reads, matches and reports but signals nothing.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/HVSettings.h"
#include "hv/sim/desktop.h"
#include "lockdown/HVProcessManager.h"

extern char** environ;

namespace {

// Children that sleep until they are ended; all of them are killed and reaped on scope exit.
class SpawnedProcesses {
 public:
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
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n > 0) bytes += static_cast<size_t>(n);
  }
  ::closedir(dir);
  return bytes;
}

void BM_ReadProcFloor(benchmark::State& state) {
  SpawnedProcesses spawned(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readProcOnce());
  state.counters["spawned"] = static_cast<double>(spawned.size());
}

void BM_EnforcementTick(benchmark::State& state) {
  SpawnedProcesses spawned(static_cast<size_t>(state.range(0)));
  HVSettings& settings = HVSettings::settings();
  hv::Array blacklist{hv::Value("hv-bench-nothing"), hv::Value("*no-such-program*")};
  settings.mutableDictionary().set("ProcessesToQuitOnLaunch", hv::Value(blacklist));
  auto manager = std::make_shared<HVProcessManager>();
  manager->setDefaultSecurityLevel(3);
  for (auto _ : state) manager->periodicProcessKillerTimerFired();
  state.counters["spawned"] = static_cast<double>(spawned.size());
}

BENCHMARK(BM_ReadProcFloor)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnforcementTick)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  hv::installSimulatedDesktopServices();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
