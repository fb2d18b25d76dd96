// CPU time and resident memory of this process and every process below it (the web
// engine's helpers), read from /proc, for the idle figures of bench/webview.sh.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace benchidle {

struct Usage {
  double cpuSeconds = 0;  // user + system, the whole tree
  double ownRssMiB = 0;   // this process
  double treeRssMiB = 0;  // the whole tree
};

inline Usage processTreeUsage() {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageMiB = static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  struct Stat {
    int parent = 0;
    double cpu = 0;
    double rss = 0;
  };
  std::map<int, Stat> all;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::vector<std::string> f;
      for (std::string s; fields >> s;) f.push_back(s);
      if (f.size() < 22) continue;  // field 3 (state) is f[0]
      all[pid] = {std::atoi(f[1].c_str()), (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick,
                  std::atof(f[21].c_str()) * pageMiB};
    }
    closedir(proc);
  }
  const int self = getpid();
  auto inTree = [&](int pid) {
    for (int hops = 0; pid > 1 && hops < 64; ++hops) {
      if (pid == self) return true;
      auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.parent;
    }
    return false;
  };
  Usage usage;
  for (const auto& [pid, stat] : all) {
    if (!inTree(pid)) continue;
    usage.cpuSeconds += stat.cpu;
    usage.treeRssMiB += stat.rss;
    if (pid == self) usage.ownRssMiB = stat.rss;
  }
  return usage;
}

// The line bench/webview.sh reads: CPU in % of a core over `seconds`, memory in MiB.
inline void printIdle(const char* who, const Usage& before, const Usage& after, double seconds) {
  std::printf("IDLE|%s|%.3f|%.1f|%.1f\n", who, (after.cpuSeconds - before.cpuSeconds) * 100 / seconds, after.ownRssMiB,
              after.treeRssMiB);
  std::fflush(stdout);
}

}  // namespace benchidle
