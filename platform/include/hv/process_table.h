// The kernel's process table, read afresh on every call (/proc). Another user's processes
// show what /proc lets anyone see (pid, name, state); their environment and executable
// stay unknown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"

namespace hv {

class RunLoop;

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parentPid = 0;
  uid_t uid = 0;
  // The executable's file name ("Halvane"), the kernel's short name when unknown.
  std::string name;
  // The kernel's short name (at most 15 bytes, any bytes but NUL; may be empty).
  std::string command;
  // The executable's path ("" when unknown); a replaced or deleted file keeps its old path.
  std::string executablePath;
  // The kernel's state letter: 'R', 'S', 'T' (stopped), 'Z' (ended, not yet reaped), ...
  char state = '?';
};

// One process for good: its pid and when it started. A process given the same pid after
// it ended has another start time.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long startTime = 0;  // clock ticks since boot, as the process table has it
  bool operator==(const ProcessIdentity&) const = default;
};

// An answer about other processes that the kernel may be unable to give now, when this
// process is short of descriptors or memory: NotNow is no "no", the caller asks again later.
enum class KernelAnswer { No, Yes, NotNow };
// Yes or No as a boolean; nothing for NotNow.
inline std::optional<bool> knownAnswer(KernelAnswer answer) {
  if (answer == KernelAnswer::NotNow) return std::nullopt;
  return answer == KernelAnswer::Yes;
}

class ProcessTable {
 public:
  // Without executable paths, names stay the kernel's short names and no link is read:
  // cheaper, for callers that list often.
  static std::vector<ProcessEntry> all(bool withExecutablePaths = true);
  static std::optional<ProcessEntry> find(pid_t pid);
  // Whether the process exists and has not ended (a zombie has ended).
  static bool isRunning(pid_t pid);
  // A variable of the process's environment; nullopt for another user's process.
  static std::optional<std::string> environmentValue(pid_t pid, std::string_view name);

  // Sends a signal to a process of this user that runs `executablePath`, checked and sent
  // through the kernel's process descriptor so a recycled pid is never hit. Refused
  // (EPERM) for another user's process, this process, pid 1 and below, and a process
  // running another executable; ESRCH when it is gone.
  static Status signalProcessRunning(pid_t pid, const std::string& executablePath, int signalNumber);

  // Sends a signal to a process this program started: a descendant of this process, of
  // this user, never this process itself nor pid 1 and below; through the kernel's process
  // descriptor like the above. EPERM for every other process, ESRCH when it is gone.
  static Status signalOwnProcess(pid_t pid, int signalNumber);
  // Whether `pid` descends from this process (its parents, followed in the live table).
  static bool isDescendantOfSelf(pid_t pid);
  // The login name of a user, nothing when the user database has none.
  static std::optional<std::string> userName(uid_t uid);
  static uid_t currentUid();
  static pid_t currentPid();
  // "/proc/<pid>/stat" text: pid, parent, short name and state; nothing when it does not parse.
  static std::optional<ProcessEntry> parseStat(std::string_view stat);

  // When the process started, in clock ticks since boot (the kernel's own count, never
  // reused by another process of the same pid); nothing when it is gone. With the pid it
  // names one process for good.
  static std::optional<unsigned long long> startTime(pid_t pid);
  // The process running as `pid` now (one that ended is none); nothing when there is none.
  static std::optional<ProcessIdentity> identityOf(pid_t pid);
  // Whether that very process still runs: not ended, and not another given its pid since.
  static bool isRunning(const ProcessIdentity& process);
  static KernelAnswer whetherRunning(const ProcessIdentity& process);
  // Whether `pid` is `ancestor` itself or descends from it (parents followed in the live table).
  static bool isSelfOrDescendantOf(pid_t pid, pid_t ancestor);

  // Whether the other end of a TCP connection on this machine is held by process `root`
  // or one of its descendants: the socket bound to `peerHost`:`peerPort` and connected to
  // `localHost`:`localPort` (numeric IPv4 or IPv6 text, as an accepted socket reports
  // them) is asked of the kernel by that pair, and its holders found through the
  // processes' /proc/PID/fd. False when the socket or the process is gone, or its
  // descriptors cannot be read; whetherTcpPeerHeldBy() tells NotNow apart, when something
  // could not be read for want of descriptors or memory (the diagnostics' socket is kept
  // open for that, and no table is read in their place then).
  //
  // The sockets the processes hold are kept from one look to the next: a connection made
  // by `connectedBy` (the caller's clock, std::chrono::steady_clock) is answered from a look
  // taken after it, which saw its socket, and only a later one needs a new look. Without
  // it (now), only a socket seen held before is answered without one.
  using Moment = std::chrono::steady_clock::time_point;
  static bool tcpPeerHeldBy(const std::string& peerHost, uint16_t peerPort, const std::string& localHost,
                            uint16_t localPort, pid_t root);
  // The same for several processes and their descendants at once.
  static bool tcpPeerHeldBy(const std::string& peerHost, uint16_t peerPort, const std::string& localHost,
                            uint16_t localPort, const std::vector<pid_t>& roots,
                            std::optional<Moment> connectedBy = std::nullopt);
  static KernelAnswer whetherTcpPeerHeldBy(const std::string& peerHost, uint16_t peerPort, const std::string& localHost,
                                           uint16_t localPort, const std::vector<pid_t>& roots,
                                           std::optional<Moment> connectedBy = std::nullopt);
  // The inode of the peer's socket of such a connection, asked of the kernel (socket
  // diagnostics) by the address pair. `answered` false: the kernel could not be asked, for
  // now (`notNow`: descriptors or memory ran short) or at all (no diagnostics here).
  struct SocketLookup {
    bool answered = false;
    bool notNow = false;
    std::optional<unsigned long> inode;
  };
  static SocketLookup tcpPeerSocketInode(const std::string& peerHost, uint16_t peerPort, const std::string& localHost,
                                         uint16_t localPort);
  // The processes `pid` started that still run or wait to be reaped (its direct children).
  static std::vector<pid_t> childrenOf(pid_t pid);
  // The socket's inode in a /proc/net/tcp or tcp6 text: the line whose local address is the
  // peer's and whose remote address is ours; nothing when there is none.
  static std::optional<unsigned long> tcpSocketInode(std::string_view table, const std::string& peerHost,
                                                     uint16_t peerPort, const std::string& localHost,
                                                     uint16_t localPort);
};

// Calls `onExit` once on `loop`'s thread when the process ends (any process, not only a
// child: the kernel's process descriptor tells). Ended at once when the process is gone.
class ProcessExitWatch {
 public:
  static std::shared_ptr<ProcessExitWatch> start(pid_t pid, RunLoop& loop, std::function<void()> onExit);
  ~ProcessExitWatch();
  void cancel();
  pid_t pid() const { return pid_; }

 private:
  ProcessExitWatch() = default;
  pid_t pid_ = 0;
  int fd_ = -1;
  RunLoop* loop_ = nullptr;
  uint64_t watch_ = 0;
};

}  // namespace hv
