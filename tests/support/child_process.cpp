#include "support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

extern char** environ;

namespace hvtest {
namespace {

// The children not reaped yet, each its own process group's leader. Never destroyed: the
// hang guard's thread may read it while the program exits.
struct Running {
  std::mutex mutex;
  std::set<pid_t> pids;
  static Running& shared() {
    static auto* running = new Running;
    return *running;
  }
  // Reaps the child and forgets it. (Not under the lock: a wait that blocks must not hold
  // up the guard.)
  pid_t reap(pid_t pid, int* status) {
    const pid_t reaped = ::waitpid(pid, status, 0);
    if (reaped != pid) return reaped;
    std::lock_guard lock(mutex);
    pids.erase(pid);
    return reaped;
  }
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& path, const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& extraEnv) {
  // An extra entry replaces the inherited one of its name (getenv would find the first).
  auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : extraEnv) replaced = replaced || named(extra) == named(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  // Listed at once: the hang guard may end the program while this thread is still here.
  std::lock_guard lock(Running::shared().mutex);
  const int failed = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (failed) return nullptr;
  Running::shared().pids.insert(pid);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  Running::shared().reap(pid_, &status);
}

void ChildProcess::killAllRunning() {
  std::lock_guard lock(Running::shared().mutex);
  for (pid_t pid : Running::shared().pids) ::kill(-pid, SIGKILL);
}

std::optional<int> ChildProcess::waitForExit(double seconds) {
  if (status_) return status_;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(seconds * 1000));
    ::close(pidfd);
    if (ready == 0) return std::nullopt;
  }
  int status = 0;
  if (Running::shared().reap(pid_, &status) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return status_;
}

void ChildProcess::kill(int signalNumber) {
  if (!status_) ::kill(pid_, signalNumber);
}

}  // namespace hvtest
