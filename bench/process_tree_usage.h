// CPU time and memory of a group of processes, read from /proc: a program and every
// process below it (the web engine's helpers), plus processes started from given folders
// (a companion that a launch agent starts outside the program's own tree).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace benchidle {

struct ProcessStat {
  int parent = 0;
  std::string name;        // the kernel's short name (15 characters at most)
  std::string executable;  // where /proc/<pid>/exe points
  double cpuSeconds = 0;   // user + system
  long long startTicks = 0;
};

using Snapshot = std::map<int, ProcessStat>;

// Fields of /proc/<pid>/stat after the command's closing parenthesis; empty when gone.
inline std::vector<std::string> statFields(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  return f;  // f[0] is the state, f[1] the parent, f[11] utime, f[12] stime, f[19] start time
}

inline double ticksToSeconds(const std::string& ticks) {
  static const double perSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  return std::atof(ticks.c_str()) / perSecond;
}

inline Snapshot snapshot() {
  Snapshot all;
  DIR* proc = opendir("/proc");
  if (!proc) return all;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    ProcessStat stat;
    std::vector<std::string> f = statFields(base + "/stat", &stat.name);
    if (f.size() < 20) continue;
    stat.parent = std::atoi(f[1].c_str());
    stat.cpuSeconds = ticksToSeconds(f[11]) + ticksToSeconds(f[12]);
    stat.startTicks = std::atoll(f[19].c_str());
    char link[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), link, sizeof link - 1);
    if (n > 0) stat.executable.assign(link, static_cast<size_t>(n));
    all[pid] = stat;
  }
  closedir(proc);
  return all;
}

// The processes of a run: `root` and its descendants, and every process whose executable
// lies under one of `folders`, with their descendants.
inline std::vector<int> runProcesses(const Snapshot& all, int root, const std::vector<std::string>& folders) {
  auto isRunRoot = [&](int pid, const ProcessStat& stat) {
    if (pid == root) return true;
    for (const std::string& folder : folders)
      if (!folder.empty() && stat.executable.rfind(folder, 0) == 0) return true;
    return false;
  };
  std::vector<int> run;
  for (const auto& [pid, stat] : all) {
    int at = pid;
    for (int hops = 0; at > 1 && hops < 64; ++hops) {
      auto it = all.find(at);
      if (it == all.end()) break;
      if (isRunRoot(at, it->second)) {
        run.push_back(pid);
        break;
      }
      at = it->second.parent;
    }
  }
  return run;
}

// Proportional set size in MiB (shared pages split among the processes that map them),
// or the resident size where the kernel gives no rollup.
inline double memoryMiB(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream rollup(base + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// One process's share of an idle stretch.
struct ProcessUsage {
  int pid = 0;
  std::string name;
  double cpuSeconds = 0;
  double memoryMiB = 0;
};

// CPU each process of the run spent between two snapshots (a process started in between
// counts from zero) and its memory at the end.
inline std::vector<ProcessUsage> usageBetween(const Snapshot& before, const Snapshot& after,
                                              const std::vector<int>& run) {
  std::vector<ProcessUsage> usage;
  for (int pid : run) {
    auto now = after.find(pid);
    if (now == after.end()) continue;
    double cpu = now->second.cpuSeconds;
    auto then = before.find(pid);
    if (then != before.end() && then->second.startTicks == now->second.startTicks) cpu -= then->second.cpuSeconds;
    usage.push_back({pid, now->second.name, cpu, memoryMiB(pid)});
  }
  return usage;
}

}  // namespace benchidle
