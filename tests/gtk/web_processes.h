// The engine's web processes among this test's own descendants (the views of the test
// process, or of a program it started), for tests that end one as a crash would.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace hvtest {

// A process of the machine's table: its parent, when it started (clock ticks after boot), its program.
struct ProcessEntry {
  pid_t parent = 0;
  unsigned long long started = 0;
  std::string command;
};

inline std::map<pid_t, ProcessEntry> processTable() {
  std::map<pid_t, ProcessEntry> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read (its files then fail the read): it is left out.
    const std::string stat = readWholeFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, ... the start time is the 20th field after it.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    ProcessEntry process;
    for (int i = 1; i <= 20 && rest >> field; ++i) {
      if (i == 2) process.parent = std::stoi(field);
      if (i == 20) process.started = std::stoull(field);
    }
    const std::string cmdline = readWholeFile(entry.path() / "cmdline");
    process.command = cmdline.substr(0, cmdline.find('\0'));
    table[std::stoi(name)] = process;
  }
  return table;
}

// Whether a web process has got past its start. The engine hands a new web process a socket
// (named by its last argument) to send its id back on, and a web process that ends before it
// has sent it takes the engine down with it. The process closes that socket once it has sent
// its id, with one thread of its own or two; its later threads come after. (The number is
// reused soon, so a number in use again says nothing by itself. An engine that hands it no
// such socket has nothing to wait for.)
inline bool pastItsStart(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string cmdline = readWholeFile(proc + "/cmdline");
  std::string last;
  for (size_t from = 0; from < cmdline.size();) {
    const size_t end = std::min(cmdline.find('\0', from), cmdline.size());
    if (end > from) last = cmdline.substr(from, end - from);
    from = end + 1;
  }
  if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) return true;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(proc + "/fd/" + last, ec))) return true;
  const auto threads =
      std::distance(std::filesystem::directory_iterator(proc + "/task", ec), std::filesystem::directory_iterator());
  return threads >= 3;
}

// The newest web process among this test's descendants: the one the page's view started last
// (each view has a web process of its own; a reload after an end starts a new one). It is
// answered once it has got past its start, so that a test may end it as a crash would; the wait
// runs no loop, as the engine needs none for it, and a test that kills the answer in one turn
// of the loop still does.
inline std::optional<pid_t> newestWebProcess() {
  std::optional<pid_t> newest;
  const auto found = [&] {
    const auto table = processTable();
    newest.reset();
    unsigned long long newestStart = 0;
    for (const auto& [pid, process] : table) {
      if (process.command.find("WebKitWebProcess") == std::string::npos) continue;
      bool ours = false;
      for (pid_t up = process.parent; up > 1 && !ours; up = table.count(up) ? table.at(up).parent : 0)
        ours = up == ::getpid();
      if (ours && process.started >= newestStart) {
        newest = pid;
        newestStart = process.started;
      }
    }
    return !newest || pastItsStart(*newest);
  };
  // A process that ends meanwhile is left out at the next look.
  if (!pollUntil(found)) return std::nullopt;
  return newest;
}

}  // namespace hvtest
