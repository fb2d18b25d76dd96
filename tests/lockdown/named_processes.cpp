/*
 * Starts copies of /bin/sleep under chosen names in a temporary folder of its own and keeps every
 * pid it hands out, split into direct children and orphans. The destructor kills all of them and
 * reaps the children. A caller may only wait on pids from `start`, since waitpid reports only on
 * direct children. `start` and `startOrphan` share `spawn`, which returns only once the program
 * has been exec'd or has failed.
 */
#include "lockdown/named_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "hv/files.h"
#include "hv/process_table.h"

namespace lockdowntest {

// Throws when the folder cannot be made, so every object that exists has a folder to put its
// executables in.
NamedProcesses::NamedProcesses() {
  hv::Result<std::string> dir = hv::files::createTemporaryDirectory("hv-children-");
  if (!dir.ok()) throw std::runtime_error("no temporary folder");
  folder_ = *dir;
}

// Children are killed and then reaped, so no zombie outlives the test. Orphans are only killed:
// they are no longer this process's children, so waitpid cannot reap them.
NamedProcesses::~NamedProcesses() {
  for (pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // remove_all takes the copied executables with it, and its error is dropped so the destructor
  // never throws.
  for (pid_t pid : orphans_) ::kill(pid, SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Each name is copied once and then reused. The copy's file name is what the kernel reports as the
// process name, so the name is carried by the path alone.
std::string NamedProcesses::executableNamed(const std::string& name) {
  std::string path = (folder_ / name).string();
  if (!hv::files::exists(path)) {
    if (!hv::files::copy("/bin/sleep", path).ok() || !hv::files::setMode(path, 0755).ok())
      throw std::runtime_error("cannot make " + path);
  }
  return path;
}

// Forks; the child (or, when `orphan`, a grandchild whose parent then exits) runs the
// named program. The pipe's write end closes on exec, so its end of input means the
// program runs; the first bytes carry a grandchild's pid.
pid_t NamedProcesses::spawn(const std::string& name, bool orphan) {
  std::string path = executableNamed(name);
  // sleep is given 600 seconds, far longer than a test runs. The buffers are non-const arrays
  // because execv takes char*.
  char seconds[] = "600";
  char* argv[] = {path.data(), seconds, nullptr};
  int fds[2];
  // Both ends of the pipe close on exec. When the exec succeeds, the only write end left in the
  // exec'd program disappears.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    // Without `orphan`, grandchild stays 0 and the forked child itself execs. With it, the child
    // forks once more, and only the grandchild execs.
    pid_t grandchild = orphan ? ::fork() : 0;
    if (grandchild == 0) {
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    // Only the intermediate process gets here. It sends the grandchild's pid, or -1 if its fork
    // failed, and exits.
    ssize_t ignored = ::write(fds[1], &grandchild, sizeof grandchild);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t grandchild = 0;
  // The pid is read before draining, because the pipe's bytes hold it first.
  ssize_t n = orphan ? ::read(fds[0], &grandchild, sizeof grandchild) : 0;
  char byte;
  // EOF comes only when every write end is closed: here, at the child's exit and at exec or _exit.
  // So this loop waits until the program runs.
  while (::read(fds[0], &byte, 1) > 0) {
  }
  ::close(fds[0]);
  // The fork failure is checked only after both pipe ends are closed, so a throw leaks no
  // descriptor.
  if (pid < 0) throw std::runtime_error("fork failed");
  if (!orphan) {
    children_.push_back(pid);
    return pid;
  }
  ::waitpid(pid, nullptr, 0);
  // A short read, or the -1 from a failed inner fork, means no orphan runs.
  if (n != sizeof grandchild || grandchild <= 0) throw std::runtime_error("no orphan");
  orphans_.push_back(grandchild);
  return grandchild;
}

pid_t NamedProcesses::start(const std::string& name) { return spawn(name, false); }
pid_t NamedProcesses::startOrphan(const std::string& name) { return spawn(name, true); }

// WUNTRACED makes waitpid report a stop. For a pid that is not a direct child, waitpid fails and
// this returns false.
bool NamedProcesses::waitUntilStopped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

bool NamedProcesses::waitUntilContinued(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WCONTINUED) == pid && WIFCONTINUED(status);
}

// The pid is dropped from children_ once reaped, so the destructor never signals or waits on a pid
// that may since have been reused.
bool NamedProcesses::waitUntilKilled(pid_t pid) {
  int status = 0;
  bool signalled = ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
  std::erase(children_, pid);
  return signalled;
}

// Looks the pid up in the process table instead of calling waitpid, so it also works for orphans.
char NamedProcesses::state(pid_t pid) {
  std::optional<hv::ProcessEntry> entry = hv::ProcessTable::find(pid);
  return entry ? entry->state : '\0';
}

}  // namespace lockdowntest
