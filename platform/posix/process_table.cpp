#include "hv/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdlib>

#include "hv/files.h"
#include "hv/run_loop.h"

namespace hv {
namespace {

constexpr size_t kProcFileLimit = 256 * 1024;

std::string procPath(pid_t pid, std::string_view leaf) { return "/proc/" + std::to_string(pid) + "/" + std::string(leaf); }

// Reads /proc/<pid>/stat with one open, one read and one close (and one fstat when the
// owner is wanted: the stat file has the owner of its process, as the folder has). `proc`
// is an open /proc folder or -1. The kernel makes the whole stat line in one read, so a
// read that does not fill the buffer has all of it.
bool readStatFile(int proc, pid_t pid, ProcessEntry& entry, uid_t* owner) {
  char path[32];
  char* end = path;
  if (proc < 0) {
    constexpr std::string_view kProc = "/proc/";
    end = std::copy(kProc.begin(), kProc.end(), end);
  }
  end = std::to_chars(end, path + sizeof path - 8, pid).ptr;
  constexpr std::string_view kLeaf = "/stat";
  *std::copy(kLeaf.begin(), kLeaf.end(), end) = '\0';
  const int fd = proc < 0 ? ::open(path, O_RDONLY | O_CLOEXEC) : ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = !owner || ::fstat(fd, &st) == 0;
  char buffer[4096];
  ssize_t n = -1;
  while (ok && (n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (!ok || n <= 0 || static_cast<size_t>(n) == sizeof buffer) return false;
  std::optional<ProcessEntry> parsed = ProcessTable::parseStat(std::string_view(buffer, static_cast<size_t>(n)));
  if (!parsed) return false;
  entry.name = parsed->command;
  entry.command = std::move(parsed->command);
  entry.state = parsed->state;
  entry.parentPid = parsed->parentPid;
  if (owner) *owner = st.st_uid;
  return true;
}

bool readStat(pid_t pid, ProcessEntry& entry) { return readStatFile(-1, pid, entry, nullptr); }

std::optional<long> wholeNumber(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ProcessEntry> readEntry(pid_t pid, bool withExecutablePath = true, int proc = -1) {
  ProcessEntry entry;
  entry.pid = pid;
  if (!readStatFile(proc, pid, entry, &entry.uid)) return std::nullopt;
  if (!withExecutablePath) return entry;
  if (Result<std::string> exe = files::readSymlink(procPath(pid, "exe")); exe.ok()) {
    std::string path = *exe;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    entry.executablePath = path;
    entry.name = files::nameOf(path);
  }
  return entry;
}

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

std::vector<ProcessEntry> ProcessTable::all(bool withExecutablePaths) {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  // Each process's files are opened relative to the folder: no "/proc" lookup per process.
  const int proc = ::dirfd(dir);
  while (dirent* d = ::readdir(dir)) {
    if (!allDigits(d->d_name)) continue;
    if (std::optional<ProcessEntry> entry = readEntry(static_cast<pid_t>(std::atol(d->d_name)), withExecutablePaths, proc))
      out.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcessEntry> ProcessTable::find(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readEntry(pid);
}

bool ProcessTable::isRunning(pid_t pid) {
  if (pid <= 0) return false;
  ProcessEntry entry;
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
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

Status ProcessTable::signalProcessRunning(pid_t pid, const std::string& executablePath, int signalNumber) {
  if (pid <= 1 || pid == ::getpid()) return files::posixError(EPERM, "signal", std::to_string(pid));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return files::posixError(errno, "signal", std::to_string(pid));
  // Checked after the descriptor is open: from here on the pid cannot name another process.
  std::optional<ProcessEntry> entry = readEntry(pid);
  Status status;
  if (!entry || entry->state == 'Z') status = files::posixError(ESRCH, "signal", std::to_string(pid));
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
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  std::optional<long> pid = wholeNumber(stat.substr(0, open));
  if (!pid || *pid <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  size_t ppidEnd = rest.find(' ', 3);
  std::optional<long> ppid = wholeNumber(rest.substr(3, ppidEnd == std::string_view::npos ? std::string_view::npos : ppidEnd - 3));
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
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

uid_t ProcessTable::currentUid() { return ::geteuid(); }
pid_t ProcessTable::currentPid() { return ::getpid(); }

bool ProcessTable::isDescendantOfSelf(pid_t pid) {
  const pid_t self = ::getpid();
  // Bounded walk: parents read one by one while processes come and go.
  pid_t current = pid;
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
  watch->fd_ = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  auto fire = std::make_shared<std::function<void()>>(std::move(onExit));
  if (watch->fd_ < 0 || !ProcessTable::isRunning(pid)) {
    // Gone already (or never there): the end is reported like any other, from the loop.
    loop.post([fire] { (*fire)(); });
    return watch;
  }
  std::weak_ptr<ProcessExitWatch> weak = watch;
  watch->watch_ = loop.watchFd(watch->fd_, FdReadable, [weak, fire](unsigned) {
    if (std::shared_ptr<ProcessExitWatch> self = weak.lock()) self->cancel();
    (*fire)();
  });
  return watch;
}

ProcessExitWatch::~ProcessExitWatch() { cancel(); }

void ProcessExitWatch::cancel() {
  if (watch_ && loop_) loop_->unwatchFd(watch_);
  watch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace hv
