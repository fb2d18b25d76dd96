/*
 * Reads the Linux /proc tree to describe processes, list children, read environment values and
 * tell whether a process still runs. It signals a process only after checking either its owner and
 * executable or its owner and ancestry, through a pidfd opened before those checks. Exit watches
 * wait on a run loop for that kind of descriptor to become readable. The TCP part finds the socket
 * inode of a connection's peer end and answers whether a process tree holds it, caching each
 * tree's socket set by its sorted roots. Readers note descriptor or memory shortages, so a search
 * that found nothing can answer NotNow instead of No.
 */
#include "hv/process_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "../core/main_loop_wake.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "resource_shortage.h"

namespace hv {
namespace {

// Upper bound for reading a /proc file whole, here the environment block: 256 KiB.
constexpr size_t kProcFileLimit = 256 * 1024;

// Whether a look at the process table met a shortage of descriptors or memory: what it
// did not find may be there.
struct Shortage {
  bool met = false;
  // Sticky: once a shortage is seen, later successes do not clear it. errno must still hold the
  // failed call's code when this runs.
  void noteErrno() { met = met || isResourceShortage(errno); }
  void note(const Error& error) {
    // Only POSIX-domain errors carry an errno code to test; errors from other domains never count.
    met = met || (error.domain == files::kPosixErrorDomain && isResourceShortage(static_cast<int>(error.code)));
  }
};

std::string procPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// Reads /proc/<pid>/stat with one open, one read and one close (and one fstat when the
// owner is wanted: the stat file has the owner of its process, as the folder has). `proc`
// is an open /proc folder or -1. The kernel makes the whole stat line in one read, so a
// read that does not fill the buffer has all of it. An open that fails for want of
// descriptors is noted in `shortage`.
bool readStatFile(int proc, pid_t pid, ProcessEntry& entry, uid_t* owner, Shortage* shortage = nullptr) {
  HV_ASSERT_MAY_BLOCK("a process table read");
  char path[32];
  char* end = path;
  if (proc < 0) {
    constexpr std::string_view kProc = "/proc/";
    end = std::copy(kProc.begin(), kProc.end(), end);
  }
  // The number is written no further than 8 bytes short of the end, leaving room for "/stat" and
  // its terminator. With a /proc descriptor the path is relative, for example "1234/stat".
  end = std::to_chars(end, path + sizeof path - 8, pid).ptr;
  constexpr std::string_view kLeaf = "/stat";
  *std::copy(kLeaf.begin(), kLeaf.end(), end) = '\0';
  const int fd = proc < 0 ? ::open(path, O_RDONLY | O_CLOEXEC) : ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (shortage) shortage->noteErrno();
    return false;
  }
  struct stat st {};
  // With no owner wanted, fstat is skipped and ok starts true.
  bool ok = !owner || ::fstat(fd, &st) == 0;
  char buffer[4096];
  ssize_t n = -1;
  // Retries only on EINTR; whatever one successful read returns is taken as the whole line.
  while (ok && (n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // A read that fills the buffer may have cut the line, so it is refused rather than parsed short;
  // an empty read is refused too.
  if (!ok || n <= 0 || static_cast<size_t>(n) == sizeof buffer) return false;
  std::optional<ProcessEntry> parsed = ProcessTable::parseStat(std::string_view(buffer, static_cast<size_t>(n)));
  if (!parsed) return false;
  // name starts as the stat command; readEntry replaces it with the executable's file name when
  // the exe link can be read.
  entry.name = parsed->command;
  entry.command = std::move(parsed->command);
  entry.state = parsed->state;
  entry.parentPid = parsed->parentPid;
  if (owner) *owner = st.st_uid;
  return true;
}

bool readStat(pid_t pid, ProcessEntry& entry, Shortage* shortage = nullptr) {
  return readStatFile(-1, pid, entry, nullptr, shortage);
}

std::optional<long> wholeNumber(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// With the defaults, this gives a full entry including the executable path, opened by absolute
// path. uid comes from the owner of the stat file.
std::optional<ProcessEntry> readEntry(pid_t pid, bool withExecutablePath = true, int proc = -1,
                                      Shortage* shortage = nullptr) {
  ProcessEntry entry;
  entry.pid = pid;
  if (!readStatFile(proc, pid, entry, &entry.uid, shortage)) return std::nullopt;
  if (!withExecutablePath) return entry;
  if (Result<std::string> exe = files::readSymlink(procPath(pid, "exe")); exe.ok()) {
    std::string path = *exe;
    // The kernel appends " (deleted)" to the exe link of an executable removed from disk. The
    // suffix is cut so the path compares equal to the plain one, as signalProcessRunning needs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    entry.executablePath = path;
    entry.name = files::nameOf(path);
  }
  return entry;
}

// An address as /proc/net/tcp6 holds it: 16 bytes, IPv4 as "::ffff:a.b.c.d".
std::optional<std::array<uint8_t, 16>> addressBytes(const std::string& host) {
  std::array<uint8_t, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // IPv4 goes in as an IPv4-mapped IPv6 address: ten zero bytes, two 0xff bytes, then the four
    // address bytes in network order. This matches how parseProcAddress lays out /proc/net/tcp
    // entries.
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): the kernel prints each 32-bit
// word of the address in host order.
std::optional<std::pair<std::array<uint8_t, 16>, uint16_t>> parseProcAddress(std::string_view text) {
  const size_t colon = text.find(':');
  // Only an 8-digit (IPv4) or 32-digit (IPv6) address is accepted. An IPv4 one is put in mapped
  // form so it compares byte for byte with addressBytes.
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  if (colon == 8) bytes[10] = bytes[11] = 0xff;
  uint8_t* out = bytes.data() + (colon == 8 ? 12 : 0);
  for (size_t at = 0; at < colon; at += 8) {
    uint32_t word = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 8, word, 16);
    if (ec != std::errc() || end != text.data() + at + 8) return std::nullopt;
    // Each parsed word is stored in host byte order, which undoes the kernel's printing. On a
    // little-endian host "0100007F" parses to 0x0100007F and lands as bytes 7F 00 00 01, that is
    // 127.0.0.1.
    std::memcpy(out + at / 2, &word, 4);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port, 16);
  // The port is plain hex: "1F90" gives 8080. Anything above 0xFFFF, or trailing characters, is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size() || port > 0xFFFF) return std::nullopt;
  return std::make_pair(bytes, static_cast<uint16_t>(port));
}

bool allDigits(const char* s) {
  // An empty name is not a number. This test picks the pid folders out of /proc and the tid
  // folders out of task.
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

namespace {

std::vector<ProcessEntry> allEntries(bool withExecutablePaths, Shortage* shortage) {
  HV_ASSERT_MAY_BLOCK("a process table read");
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    if (shortage) shortage->noteErrno();
    return out;
  }
  // Each process's files are opened relative to the folder: no "/proc" lookup per process.
  const int proc = ::dirfd(dir);
  while (dirent* d = ::readdir(dir)) {
    if (!allDigits(d->d_name)) continue;
    // A process that exits between readdir and its stat read is simply left out; a failure for
    // want of descriptors is still noted.
    if (std::optional<ProcessEntry> entry =
            readEntry(static_cast<pid_t>(std::atol(d->d_name)), withExecutablePaths, proc, shortage))
      out.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::vector<ProcessEntry> ProcessTable::all(bool withExecutablePaths) {
  return allEntries(withExecutablePaths, nullptr);
}

std::optional<ProcessEntry> ProcessTable::find(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readEntry(pid);
}

bool ProcessTable::isRunning(pid_t pid) {
  if (pid <= 0) return false;
  ProcessEntry entry;
  // Zombie (Z) and dead (X) processes still have /proc entries but count as not running.
  return readStat(pid, entry) && entry.state != 'Z' && entry.state != 'X';
}

std::optional<std::string> ProcessTable::environmentValue(pid_t pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  Result<Data> env = files::readFile(procPath(pid, "environ"), kProcFileLimit);
  if (!env.ok()) return std::nullopt;
  std::string_view all(reinterpret_cast<const char*>(env->data()), env->size());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view item = all.substr(start, end - start);
    // Takes "NAME=value" exactly: a longer name such as NAME2 is not taken, because the character
    // after the prefix must be '='. The first match wins, and "NAME=" gives an empty string.
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

Status ProcessTable::signalProcessRunning(pid_t pid, const std::string& executablePath, int signalNumber) {
  // Zero, negative pids, pid 1 and the caller itself are refused up front with EPERM.
  if (pid <= 1 || pid == ::getpid()) return files::posixError(EPERM, "signal", std::to_string(pid));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return files::posixError(errno, "signal", std::to_string(pid));
  // Checked after the descriptor is open: from here on the pid cannot name another process.
  std::optional<ProcessEntry> entry = readEntry(pid);
  Status status;
  // A vanished or zombie process gives ESRCH. A uid other than the real uid, or an executable path
  // other than the given one, gives EPERM. Only then is the signal sent through the pidfd.
  if (!entry || entry->state == 'Z')
    status = files::posixError(ESRCH, "signal", std::to_string(pid));
  else if (entry->uid != ::getuid() || entry->executablePath != executablePath)
    status = files::posixError(EPERM, "signal", std::to_string(pid));
  else if (::syscall(SYS_pidfd_send_signal, fd, signalNumber, nullptr, 0) != 0)
    status = files::posixError(errno, "signal", std::to_string(pid));
  ::close(fd);
  return status;
}

std::optional<ProcessEntry> ProcessTable::parseStat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so it ends
  // at the last ')'.
  size_t open = stat.find(" (");
  size_t close = stat.rfind(')');
  // close < open + 2 refuses a ')' before the name starts. An empty name, as in "1 () S 0", passes
  // with close equal to open + 2.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  std::optional<long> pid = wholeNumber(stat.substr(0, open));
  if (!pid || *pid <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the name comes a space, the one-letter state, a space, then the parent pid from index 3.
  // For example, "42 (a b) S 1 ..." gives pid 42, command "a b", state 'S' and parent 1.
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  size_t ppidEnd = rest.find(' ', 3);
  std::optional<long> ppid =
      wholeNumber(rest.substr(3, ppidEnd == std::string_view::npos ? std::string_view::npos : ppidEnd - 3));
  if (!ppid) return std::nullopt;
  ProcessEntry entry;
  entry.pid = static_cast<pid_t>(*pid);
  entry.parentPid = static_cast<pid_t>(*ppid);
  entry.command = std::string(stat.substr(open + 2, close - open - 2));
  entry.state = rest[1];
  return entry;
}

std::optional<std::string> ProcessTable::userName(uid_t uid) {
  char buffer[1024];
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup, a uid with no passwd entry, or an entry too large for the 1024-byte buffer
  // (ERANGE) gives nothing.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

namespace {

// The state letter and start time in /proc/<pid>/stat; nothing when it cannot be read.
struct StateAndStart {
  char state = '?';
  unsigned long long startTime = 0;
};

std::optional<StateAndStart> readStateAndStart(pid_t pid, Shortage* shortage = nullptr) {
  if (pid <= 0) return std::nullopt;
  Result<std::string> stat = files::readText(procPath(pid, "stat"), 4096);
  if (!stat.ok()) {
    if (shortage) shortage->note(stat.error());
    return std::nullopt;
  }
  // Field 22; the fields after the name (which ends at the last ')') start with the state (3).
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  StateAndStart read;
  // Counting starts at 2 so the first field after ')' becomes field 3, the state. Field 22 is the
  // start time in clock ticks since boot.
  int field = 2;
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    // The state is taken only when that field is a single character; otherwise it stays '?'.
    if (++field == 3 && end == at + 1) read.state = rest[at];
    if (field == 22) {
      auto [stop, ec] = std::from_chars(rest.data() + at, rest.data() + end, read.startTime);
      if (ec != std::errc() || stop != rest.data() + end) return std::nullopt;
      return read;
    }
    at = end;
  }
  // A line too short to reach field 22 gives nothing.
  return std::nullopt;
}

}  // namespace

std::optional<unsigned long long> ProcessTable::startTime(pid_t pid) {
  std::optional<StateAndStart> read = readStateAndStart(pid);
  if (!read) return std::nullopt;
  return read->startTime;
}

std::optional<ProcessIdentity> ProcessTable::identityOf(pid_t pid) {
  std::optional<StateAndStart> read = readStateAndStart(pid);
  if (!read || read->state == 'Z' || read->state == 'X') return std::nullopt;
  // The pid together with its start time names one process: a reused pid has a different start
  // time, which whetherRunning compares.
  return ProcessIdentity{pid, read->startTime};
}

bool ProcessTable::isRunning(const ProcessIdentity& process) { return whetherRunning(process) == KernelAnswer::Yes; }

KernelAnswer ProcessTable::whetherRunning(const ProcessIdentity& process) {
  Shortage shortage;
  std::optional<StateAndStart> read = readStateAndStart(process.pid, &shortage);
  // A read that failed for want of descriptors or memory says nothing about the process, so the
  // answer is NotNow rather than No.
  if (shortage.met) return KernelAnswer::NotNow;
  const bool running = read && read->state != 'Z' && read->state != 'X' && read->startTime == process.startTime;
  return running ? KernelAnswer::Yes : KernelAnswer::No;
}

bool ProcessTable::isSelfOrDescendantOf(pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  pid_t current = pid;
  // Follows parent links for at most 4096 steps. It ends true at the ancestor, and false at pid 1
  // (unless that is the ancestor) or at an unreadable entry; a pid counts as its own descendant.
  for (int steps = 0; steps < 4096 && current > 0; ++steps) {
    if (current == ancestor) return true;
    ProcessEntry entry;
    if (current == 1 || !readStat(current, entry)) return false;
    current = entry.parentPid;
  }
  return false;
}

namespace {

struct TcpEntry {
  std::array<uint8_t, 16> local{};
  uint16_t localPort = 0;
  std::array<uint8_t, 16> remote{};
  uint16_t remotePort = 0;
  unsigned state = 0;  // the kernel's TCP state; 0x0A listening
  unsigned long inode = 0;
};

// Each connection line of a /proc/net/tcp or tcp6 text.
template <typename Visit>
void forEachTcpEntry(std::string_view table, Visit visit) {
  // The first line is the column heading. Each pass takes the text between one newline and the
  // next, and a missing final newline still yields the last line.
  size_t start = table.find('\n');  // after the heading
  while (start != std::string_view::npos && start < table.size()) {
    const size_t end = table.find('\n', start + 1);
    std::string_view line =
        table.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    std::string_view fields[10];
    size_t count = 0;
    for (size_t at = 0; at < line.size() && count < 10;) {
      while (at < line.size() && line[at] == ' ') ++at;
      if (at >= line.size()) break;
      size_t stop = line.find(' ', at);
      if (stop == std::string_view::npos) stop = line.size();
      fields[count++] = line.substr(at, stop - at);
      at = stop;
    }
    // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode
    if (count < 10) continue;
    auto from = parseProcAddress(fields[1]);
    auto to = parseProcAddress(fields[2]);
    TcpEntry entry;
    auto [stop, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), entry.inode);
    // A line is skipped if an address is bad, the inode is unreadable, or the inode is 0, since a
    // 0 inode can match no descriptor's socket.
    if (!from || !to || ec != std::errc() || stop != fields[9].data() + fields[9].size() || entry.inode == 0) continue;
    entry.local = from->first;
    entry.localPort = from->second;
    entry.remote = to->first;
    entry.remotePort = to->second;
    // A state that fails to parse stays 0; tcpSocketInode does not look at it.
    std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), entry.state, 16);
    visit(entry);
  }
}

// Whether the kernel keeps child lists (/proc/PID/task/TID/children).
bool kernelKeepsChildLists(pid_t pid) {
  // Probes the main thread's children file; if it is absent, callers fall back to scanning all of
  // /proc.
  return files::exists(procPath(pid, "task/" + std::to_string(pid) + "/children"));
}

// The children of `pid` in the kernel's child lists of its threads.
void appendChildren(pid_t pid, std::vector<pid_t>& into, Shortage* shortage = nullptr) {
  // Every thread's list is read, because a child appears under the thread that created it.
  const std::string tasks = procPath(pid, "task");
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) {
    if (shortage) shortage->noteErrno();
    return;
  }
  while (dirent* d = ::readdir(dir)) {
    if (!allDigits(d->d_name)) continue;
    Result<std::string> list = files::readText(tasks + "/" + d->d_name + "/children", 1024 * 1024);
    if (!list.ok()) {
      if (shortage) shortage->note(list.error());
      continue;
    }
    for (size_t at = 0; at < list->size();) {
      size_t end = list->find(' ', at);
      if (end == std::string::npos) end = list->size();
      if (std::optional<long> child = wholeNumber(std::string_view(*list).substr(at, end - at)); child && *child > 0)
        into.push_back(static_cast<pid_t>(*child));
      // Lists are pids separated by spaces. An empty piece, such as one after a trailing space,
      // fails wholeNumber and is skipped.
      at = end + 1;
    }
  }
  ::closedir(dir);
}

// The processes and their descendants (each once) through the kernel's child lists; the
// parents of every live process where those lists are not kept.
std::vector<pid_t> processTree(const std::vector<pid_t>& roots, Shortage& shortage) {
  HV_ASSERT_MAY_BLOCK("a process table read");
  std::vector<pid_t> tree;
  for (pid_t root : roots)
    if (std::find(tree.begin(), tree.end(), root) == tree.end()) tree.push_back(root);
  if (tree.empty()) return tree;
  // Only the first root is probed to choose between the kernel's lists and the full scan.
  if (!kernelKeepsChildLists(tree.front())) {
    std::map<pid_t, std::vector<pid_t>> children;
    // Fallback: a parent-to-children map built from one pass over /proc, without executable paths.
    for (const ProcessEntry& entry : allEntries(false, &shortage)) children[entry.parentPid].push_back(entry.pid);
    // Breadth-first: the tree grows while i walks it, so each added pid is expanded in turn. A pid
    // already present is not added again, and growth stops at 65536 entries.
    for (size_t i = 0; i < tree.size() && tree.size() < 65536; ++i)
      if (auto it = children.find(tree[i]); it != children.end())
        for (pid_t child : it->second)
          if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
    return tree;
  }
  for (size_t i = 0; i < tree.size() && tree.size() < 65536; ++i) {
    std::vector<pid_t> children;
    appendChildren(tree[i], children, &shortage);
    for (pid_t child : children)
      if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
  }
  return tree;
}

// The socket inodes the processes hold.
std::set<unsigned long> socketInodes(const std::vector<pid_t>& processes, Shortage& shortage) {
  HV_ASSERT_MAY_BLOCK("a process's descriptors read");
  std::set<unsigned long> inodes;
  for (pid_t pid : processes) {
    const std::string folder = procPath(pid, "fd");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      shortage.noteErrno();
      continue;
    }
    while (dirent* d = ::readdir(dir)) {
      if (!allDigits(d->d_name)) continue;
      Result<std::string> link = files::readSymlink(folder + "/" + d->d_name);
      constexpr std::string_view kSocket = "socket:[";
      // Only links shaped "socket:[N]" count. The size test leaves at least one character before
      // the final ']', which the substring drops.
      if (!link.ok() || link->size() <= kSocket.size() + 1 || link->compare(0, kSocket.size(), kSocket) != 0) continue;
      if (std::optional<long> inode =
              wholeNumber(std::string_view(*link).substr(kSocket.size(), link->size() - kSocket.size() - 1)))
        inodes.insert(static_cast<unsigned long>(*inode));
    }
    ::closedir(dir);
  }
  return inodes;
}

// The sockets a process tree held at the last look at its descriptors, and when that look
// began: a socket that existed then and is not among them is not the tree's.
struct HeldSockets {
  std::set<unsigned long> inodes;
  std::optional<ProcessTable::Moment> lookedAt;
};

// Those of the last few trees asked about (the command channel and the listener ask
// about different ones), by their roots.
struct HeldSocketsCache {
  std::mutex mutex;
  std::map<std::vector<pid_t>, HeldSockets> byRoots;
};

HeldSocketsCache& heldSockets() {
  // Allocated once and never deleted, so the cache stays usable even during static destruction.
  static auto* held = new HeldSocketsCache;
  return *held;
}

// The peer's socket through the tables, where the kernel has no diagnostics to ask.
std::optional<unsigned long> peerSocketInTables(const std::string& peerHost, uint16_t peerPort,
                                                const std::string& localHost, uint16_t localPort, Shortage& shortage) {
  // The IPv4 table is read first, then IPv6. A read failure is noted as a possible shortage, and
  // the other table is still tried.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> text = files::readText(table, 64 * 1024 * 1024);
    if (!text.ok()) {
      shortage.note(text.error());
      continue;
    }
    if (auto inode = ProcessTable::tcpSocketInode(*text, peerHost, peerPort, localHost, localPort)) return inode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned long> ProcessTable::tcpSocketInode(std::string_view table, const std::string& peerHost,
                                                          uint16_t peerPort, const std::string& localHost,
                                                          uint16_t localPort) {
  std::optional<std::array<uint8_t, 16>> peer = addressBytes(peerHost);
  std::optional<std::array<uint8_t, 16>> local = addressBytes(localHost);
  if (!peer || !local) return std::nullopt;
  std::optional<unsigned long> found;
  forEachTcpEntry(table, [&](const TcpEntry& entry) {
    // From the peer's side the roles are swapped: its socket's local end is the peer address and
    // its remote end is ours. The first match is kept.
    if (!found && entry.local == *peer && entry.localPort == peerPort && entry.remote == *local &&
        entry.remotePort == localPort)
      found = entry.inode;
  });
  return found;
}

bool ProcessTable::tcpPeerHeldBy(const std::string& peerHost, uint16_t peerPort, const std::string& localHost,
                                 uint16_t localPort, pid_t root) {
  return tcpPeerHeldBy(peerHost, peerPort, localHost, localPort, std::vector<pid_t>{root});
}

bool ProcessTable::tcpPeerHeldBy(const std::string& peerHost, uint16_t peerPort, const std::string& localHost,
                                 uint16_t localPort, const std::vector<pid_t>& roots,
                                 std::optional<Moment> connectedBy) {
  return whetherTcpPeerHeldBy(peerHost, peerPort, localHost, localPort, roots, connectedBy) == KernelAnswer::Yes;
}

KernelAnswer ProcessTable::whetherTcpPeerHeldBy(const std::string& peerHost, uint16_t peerPort,
                                                const std::string& localHost, uint16_t localPort,
                                                const std::vector<pid_t>& roots, std::optional<Moment> connectedBy) {
  // Taken before any look. With no connectedBy, it stands in as the latest moment the connection
  // could have been made.
  const Moment asked = std::chrono::steady_clock::now();
  // What was not found in a look that met a shortage may be there: not "no", not now.
  Shortage shortage;
  auto notFound = [&] { return shortage.met ? KernelAnswer::NotNow : KernelAnswer::No; };
  std::vector<pid_t> running;
  for (pid_t root : roots) {
    ProcessEntry entry;
    // Only roots that exist and are neither zombie nor dead are searched.
    if (root > 0 && readStat(root, entry, &shortage) && entry.state != 'Z' && entry.state != 'X')
      running.push_back(root);
  }
  if (running.empty()) return notFound();
  // Sorting and dropping duplicates make the roots a canonical cache key, so {7,3,3} and {3,7}
  // share one entry.
  std::sort(running.begin(), running.end());
  running.erase(std::unique(running.begin(), running.end()), running.end());
  SocketLookup lookup = tcpPeerSocketInode(peerHost, peerPort, localHost, localPort);
  // A NotNow from the direct lookup ends the question. A lookup that gave no answer falls back to
  // reading the /proc/net tables.
  if (lookup.notNow) return KernelAnswer::NotNow;
  if (!lookup.answered) lookup.inode = peerSocketInTables(peerHost, peerPort, localHost, localPort, shortage);
  if (!lookup.inode) return notFound();
  const unsigned long inode = *lookup.inode;
  HeldSocketsCache& cache = heldSockets();
  std::lock_guard lock(cache.mutex);
  // The cache holds at most four trees; a question about a fifth clears all of them rather than
  // evicting one.
  if (cache.byRoots.size() >= 4 && !cache.byRoots.count(running)) cache.byRoots.clear();
  HeldSockets& held = cache.byRoots[running];
  // A socket seen in the last look answers Yes at once, without listing descriptors again.
  if (held.lookedAt && held.inodes.count(inode)) return KernelAnswer::Yes;
  // Settled: the last look began after the connection was made, and saw its socket elsewhere.
  if (held.lookedAt && *held.lookedAt >= connectedBy.value_or(asked)) return notFound();
  // The time is taken before the look starts, so a connection made during the look never counts as
  // settled by it.
  const Moment lookedAt = std::chrono::steady_clock::now();
  Shortage lookShort;
  // Descriptors of the whole tree are listed, not only the roots', because a descendant may hold
  // the socket.
  std::set<unsigned long> inodes = socketInodes(processTree(running, lookShort), lookShort);
  const bool found = inodes.count(inode) > 0;
  // A look that missed part of the processes is kept for nothing: the next question looks again.
  if (lookShort.met) return found ? KernelAnswer::Yes : KernelAnswer::NotNow;
  held.lookedAt = lookedAt;
  held.inodes = std::move(inodes);
  return found ? KernelAnswer::Yes : notFound();
}

std::vector<pid_t> ProcessTable::childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  if (pid <= 0) return children;
  // With child lists, only pid's own threads' lists are read; otherwise every process in /proc is
  // scanned for that parent.
  if (kernelKeepsChildLists(pid)) {
    appendChildren(pid, children);
    return children;
  }
  for (const ProcessEntry& entry : all(false))
    if (entry.parentPid == pid) children.push_back(entry.pid);
  return children;
}

uid_t ProcessTable::currentUid() { return ::geteuid(); }
pid_t ProcessTable::currentPid() { return ::getpid(); }

bool ProcessTable::isDescendantOfSelf(pid_t pid) {
  const pid_t self = ::getpid();
  // Bounded walk: parents read one by one while processes come and go.
  pid_t current = pid;
  // Unlike isSelfOrDescendantOf, pid itself does not count: only a parent link equal to the caller
  // gives true, and the walk stops at pid 1.
  for (int steps = 0; steps < 4096 && current > 1; ++steps) {
    ProcessEntry entry;
    if (!readStat(current, entry)) return false;
    if (entry.parentPid == self) return true;
    current = entry.parentPid;
  }
  return false;
}

Status ProcessTable::signalOwnProcess(pid_t pid, int signalNumber) {
  if (pid <= 1 || pid == ::getpid()) return files::posixError(EPERM, "signal", std::to_string(pid));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return files::posixError(errno, "signal", std::to_string(pid));
  // Checked after the descriptor is open: from here on the pid cannot name another process.
  ProcessEntry entry;
  struct stat st {};
  Status status;
  // procPath with an empty leaf gives "/proc/<pid>/", whose owner is the process's uid.
  if (!readStat(pid, entry) || entry.state == 'Z' || ::stat(procPath(pid, "").c_str(), &st) != 0)
    status = files::posixError(ESRCH, "signal", std::to_string(pid));
  else if (st.st_uid != ::geteuid() || !isDescendantOfSelf(pid))
    status = files::posixError(EPERM, "signal", std::to_string(pid));
  else if (::syscall(SYS_pidfd_send_signal, fd, signalNumber, nullptr, 0) != 0)
    status = files::posixError(errno, "signal", std::to_string(pid));
  ::close(fd);
  return status;
}

std::shared_ptr<ProcessExitWatch> ProcessExitWatch::start(pid_t pid, RunLoop& loop, std::function<void()> onExit) {
  std::shared_ptr<ProcessExitWatch> watch(new ProcessExitWatch());
  watch->pid_ = pid;
  watch->loop_ = &loop;
  // A pidfd turns readable when its process exits, which is the event the run loop waits for.
  watch->fd_ = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  auto fire = std::make_shared<std::function<void()>>(std::move(onExit));
  // A missing descriptor, or a process already gone or a zombie, is reported at once but still
  // through the loop, never from inside start.
  if (watch->fd_ < 0 || !ProcessTable::isRunning(pid)) {
    // Gone already (or never there): the end is reported like any other, from the loop.
    loop.post([fire] { (*fire)(); });
    return watch;
  }
  std::weak_ptr<ProcessExitWatch> weak = watch;
  // The weak pointer keeps the callback from owning its own watch. fire is shared so onExit stays
  // alive in the callback.
  watch->watch_ = loop.watchFd(watch->fd_, FdReadable, [weak, fire](unsigned) {
    // Cancelling first unwatches and closes the descriptor before onExit runs, so the exit is
    // reported once.
    if (std::shared_ptr<ProcessExitWatch> self = weak.lock()) self->cancel();
    (*fire)();
  });
  return watch;
}

ProcessExitWatch::~ProcessExitWatch() { cancel(); }

void ProcessExitWatch::cancel() {
  // Fields are reset after use, so a second call, including the one from the destructor, does
  // nothing.
  if (watch_ && loop_) loop_->unwatchFd(watch_);
  watch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace hv
