/*
 * Runs external programs, either as real child processes or through a registry of simulated
 * handlers, and keeps a numbered history of every call. run routes a Command, records it, then
 * calls the handler or spawns a child whose output is collected through non-blocking pipes until
 * exit or timeout; runAsync does the same on a new thread and hands the result to a queue.
 * launchDetached starts a child in its own session, and a detached reaper thread stores its status
 * in RunnerState, which isRunning, exitStatusOf, waitForExit and signal read under the same mutex.
 * A process-wide runner is created on first use and can be replaced.
 */
#include "hv/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "../core/main_loop_wake.h"
#include "hv/dispatch.h"
#include "hv/files.h"
#include "simulated_programs.h"

extern char** environ;

namespace hv {
namespace {

// Every error built in this file uses this domain, with an errno value as its code.
constexpr const char* kDomain = "NSPOSIXErrorDomain";

// The message reads "<what> <program>: <strerror>", for example "not found: ls: No such file or
// directory".
Error commandError(int err, const std::string& program, std::string_view what) {
  return Error{kDomain, err, fmt::format("{} {}: {}", what, program, std::strerror(err))};
}

// Both return -1 on failure; callers then keep pidfd at -1 and fall back to short polls and plain
// kill.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Starts from the inherited environment unless clearEnvironment is set, then applies the
// overrides: a value sets the name, nullopt removes it. Entries without '=' are skipped, a
// duplicate inherited name keeps its first value, and the map hands back the entries sorted by
// name.
std::vector<std::string> buildEnvironment(const Command& command) {
  std::map<std::string, std::string> env;
  if (!command.clearEnvironment) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : command.environment) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into strings and stay valid only while that vector lives unchanged; the
// trailing null ends the list as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child started and its pipes; everything closed by the destructor.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int pidfd = -1;
  // Only descriptors are closed here; the pid is never waited for, so every path in runReal that
  // returns after a successful spawn reaps the child first.
  ~Spawned() {
    for (int fd : {out, err, pidfd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Ties the posix_spawn objects to a scope so that every return from spawnChild destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the child. stdinFd/outFd/errFd are dup'ed onto 0/1/2 in the child.
Result<pid_t> spawnChild(const Command& command, int stdinFd, int outFd, int errFd, bool newSession) {
  SpawnSetup setup;
  // The sources are opened close-on-exec by the callers; the copies placed on 0, 1 and 2 are not,
  // so these are the descriptors the program runs with.
  posix_spawn_file_actions_adddup2(&setup.actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, errFd, STDERR_FILENO);
  // The directory change is carried out in the child before exec; if it fails, posix_spawn reports
  // an error and no program runs.
  if (!command.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.workingDirectory.c_str());
  }
  // The child starts with an empty signal mask and default handling for every signal, so a blocked
  // or ignored signal in this process does not carry over. SIGKILL and SIGSTOP are removed from
  // the set because their handling cannot be changed.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A detached child gets a new session; otherwise setpgroup 0 makes a new group whose id equals
  // the child's pid, which is what kill(-pid) in runReal depends on.
  flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attr, flags);
  if (!newSession) posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> env = buildEnvironment(command);
  auto argv = pointers(args);
  auto envp = pointers(env);

  pid_t pid = -1;
  // A bare name such as "ls" is looked up in PATH by posix_spawnp; a name containing '/' is used
  // as given.
  bool searchPath = command.program.find('/') == std::string::npos;
  int rc = searchPath
               ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    // posix_spawn returns the error number rather than setting errno, so rc itself is the error
    // code.
    if (rc == ENOENT) return commandError(rc, command.program, "not found:");
    return commandError(rc, command.program, "cannot start");
  }
  return pid;
}

// Standard input as an unlinked memory file: no pipe to block on or break.
int makeStdin(const std::optional<std::string>& input) {
  if (!input) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = ::memfd_create("hv-stdin", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < input->size()) {
    ssize_t n = ::write(fd, input->data() + done, input->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The descriptor is non-blocking, so this reads until EAGAIN or end of file. At end of file it
// closes the descriptor and sets it to -1, which drops it from later polls. Bytes over the limit
// are read and thrown away, so the child never stalls on a full pipe. For example, with limit 100,
// 90 bytes held and 50 read, room is 10 and only 10 are kept.
void drain(int& fd, std::string& into, size_t limit) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::close(fd);
      fd = -1;
    }
    return;  // EAGAIN: nothing more for now
  }
}

// A normal exit gives its code; death by a signal gives -1 plus the signal number; any other
// status leaves the result as it was.
void fillStatus(CommandResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitStatus = -1;
    result.terminationSignal = WTERMSIG(status);
  }
}

// Each pass reaps the child if it has exited, otherwise checks the deadline, then polls the open
// pipes and the pidfd and drains whatever is readable.
Result<CommandResult> runReal(const Command& command) {
  int stdinFd = makeStdin(command.standardInput);
  if (stdinFd < 0) return commandError(errno, command.program, "cannot start");
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(stdinFd);
    return commandError(e, command.program, "cannot start");
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(stdinFd);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return commandError(e, command.program, "cannot start");
  }
  // This process's copies of the write ends are closed even when the spawn failed, so end of file
  // arrives once the child's copies are gone; the read ends go to child so every return closes
  // them.
  auto pid = spawnChild(command, stdinFd, outPipe[1], errPipe[1], false);
  ::close(stdinFd);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Spawned child;
  child.out = outPipe[0];
  child.err = errPipe[0];
  if (!pid) return pid.error();
  child.pid = *pid;
  child.pidfd = pidfdOpen(child.pid);
  ::fcntl(child.out, F_SETFL, O_NONBLOCK);
  ::fcntl(child.err, F_SETFL, O_NONBLOCK);

  CommandResult result;
  // The timeout in seconds becomes milliseconds, for example 1.5 gives 1500. Zero or a negative
  // value puts the deadline at now, so a child that has not already exited is killed on the first
  // pass.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, command.timeout) * 1000));
  bool exited = false;
  int status = 0;
  for (;;) {
    if (!exited && ::waitpid(child.pid, &status, WNOHANG) == child.pid) exited = true;
    if (exited) {
      // Whatever the child wrote is in the pipes now; a grandchild that keeps
      // them open does not hold us.
      if (child.out >= 0) drain(child.out, result.standardOutput, command.maxOutputBytes);
      if (child.err >= 0) drain(child.err, result.standardError, command.maxOutputBytes);
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      // Only the group this runner created.
      ::kill(-child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      // Set so the blocking wait after the loop is skipped; the status is still reported, but
      // timedOut forces exitStatus to -1 below.
      exited = true;
      if (child.out >= 0) drain(child.out, result.standardOutput, command.maxOutputBytes);
      if (child.err >= 0) drain(child.err, result.standardError, command.maxOutputBytes);
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    // Only descriptors still open are polled; the pidfd turns readable when the child exits, which
    // wakes the poll at once.
    if (child.out >= 0) fds[count++] = {child.out, POLLIN, 0};
    if (child.err >= 0) fds[count++] = {child.err, POLLIN, 0};
    if (child.pidfd >= 0) fds[count++] = {child.pidfd, POLLIN, 0};
    // One millisecond is added so the poll does not wake just before the deadline and spin. For
    // example, with 5 ms left and no pidfd the wait is min(6, 20) = 6 ms.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Without a pidfd the child's end is noticed by a short poll.
    int wait = static_cast<int>(std::min<int64_t>(remaining + 1, child.pidfd >= 0 ? 60000 : 20));
    int rc = ::poll(fds, count, wait);
    // On a poll failure other than EINTR the loop ends early, and the blocking waitpid below still
    // reaps the child.
    if (rc < 0 && errno != EINTR) break;
    if (child.out >= 0) drain(child.out, result.standardOutput, command.maxOutputBytes);
    if (child.err >= 0) drain(child.err, result.standardError, command.maxOutputBytes);
  }
  if (!exited) ::waitpid(child.pid, &status, 0);
  fillStatus(result, status);
  // A timed-out run reports -1 whatever status the kill produced, including a child that exited on
  // its own just before the kill.
  if (result.timedOut) result.exitStatus = -1;
  return result;
}

}  // namespace

// --- Runner state ----------------------------------------------------------------------

struct DetachedChild {
  // Guarded by RunnerState::mutex. pidfd stays -1 when pidfd_open failed and is reset to -1 once
  // the child is reaped; exitStatus holds the exit code, or -1 for any other end.
  int pidfd = -1;
  bool reaped = false;
  std::optional<int> exitStatus;
};

// Shared with the reaper threads, which may outlive the runner.
struct RunnerState {
  std::mutex mutex;
  std::condition_variable exited;
  std::vector<CommandRecord> history;
  std::map<pid_t, std::shared_ptr<DetachedChild>> detached;
  // Simulated detached runs get made-up pids from this counter, kept in detached alongside real
  // pids.
  pid_t nextFakePid = 1000000;
  size_t base = 0;  // records cleared so far; record numbers stay valid across a clear

  // number is a record number counted across clears. For example, with base 5, record 7 maps to
  // history[2]; a number below base, or past the end, is ignored.
  void setStatus(size_t number, std::optional<int> status) {
    if (number >= base && number - base < history.size()) history[number - base].exitStatus = status;
  }
};

struct CommandRunner::Impl {
  sim::SimulatedProgramRegistry registry;
  std::shared_ptr<RunnerState> state = std::make_shared<RunnerState>();

  // Returns the record number, base plus the new index. For example, with base 3 and two records
  // after the push, it returns 4.
  size_t record(const Command& command, bool simulated, bool isDetached) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->history.push_back(CommandRecord{command.program, command.arguments, simulated, isDetached, std::nullopt});
    return state->base + state->history.size() - 1;
  }
  void finish(size_t number, std::optional<int> status) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->setStatus(number, status);
  }
};

namespace {
// Both statics are created on first use, so the first call to shared or setShared finds them
// ready.
std::mutex& commandRunnerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<CommandRunner>& commandRunnerSlot() {
  static std::shared_ptr<CommandRunner> slot;
  return slot;
}

SimulatedInvocation invocationFor(const Command& command) {
  return SimulatedInvocation{command.program, command.arguments, command.environment, command.workingDirectory,
                             command.standardInput};
}
}  // namespace

CommandRunner::CommandRunner() : impl_(std::make_unique<Impl>()) {}

CommandRunner::~CommandRunner() = default;

// Created on first call. The returned reference stays valid after setShared, which keeps every
// replaced runner alive.
CommandRunner& CommandRunner::shared() {
  std::lock_guard<std::mutex> lock(commandRunnerMutex());
  if (!commandRunnerSlot()) commandRunnerSlot() = std::make_shared<CommandRunner>();
  return *commandRunnerSlot();
}

void CommandRunner::setShared(std::shared_ptr<CommandRunner> runner) {
  std::lock_guard<std::mutex> lock(commandRunnerMutex());
  // Callers may still hold a reference to the old runner.
  static std::vector<std::shared_ptr<CommandRunner>> retired;
  // retired is never emptied, so each replaced runner lives until the process ends and references
  // handed out earlier never dangle.
  if (commandRunnerSlot()) retired.push_back(commandRunnerSlot());
  // A null runner installs a fresh default one instead of leaving the slot empty.
  commandRunnerSlot() = runner ? std::move(runner) : std::make_shared<CommandRunner>();
}

// Built once on first call and returned by reference, so the address stays the same for the life
// of the process.
const std::vector<std::string>& CommandRunner::desktopOnlyPrograms() {
  static const std::vector<std::string> names = {"defaults",     "killall",    "pkill",      "kill",
                                                 "launchctl",    "osascript",  "tccutil",    "system_profiler",
                                                 "networksetup", "PlistBuddy", "lsregister", "open",
                                                 "sw_vers",      "ioreg",      "pmset",      "scutil",
                                                 "csrutil",      "spctl",      "codesign",   "diskutil",
                                                 "hdiutil",      "say",        "afplay",     "screencapture",
                                                 "systemsetup",  "dscl",       "security",   "softwareupdate",
                                                 "shutdown",     "reboot",     "halt",       "sysctl"};
  return names;
}

void CommandRunner::registerSimulated(std::string program, SimulatedProgram handler) {
  impl_->registry.add(std::move(program), std::move(handler));
}

void CommandRunner::unregisterSimulated(const std::string& program) { impl_->registry.remove(program); }

void CommandRunner::clearSimulated() { impl_->registry.clear(); }

// Reports only the routing decision; no handler is called.
bool CommandRunner::isSimulated(std::string_view program) const {
  return impl_->registry.route(program) == sim::Route::Simulated;
}

Result<CommandResult> CommandRunner::run(const Command& command) {
  // A simulated tool too: on the desktop it stands for, it is a child process like any other.
  HV_ASSERT_MAY_WAIT("a child process waited for");
  // An empty program fails before routing and leaves no history record.
  if (command.program.empty()) return commandError(ENOENT, command.program, "not found:");
  SimulatedProgram handler;
  sim::Route route = impl_->registry.route(command.program, &handler);
  // The call is recorded before it runs, so a program that is not found still appears in the
  // history, with no status.
  size_t index = impl_->record(command, route == sim::Route::Simulated, false);
  if (route == sim::Route::NotFound) return commandError(ENOENT, command.program, "not found:");
  Result<CommandResult> result =
      route == sim::Route::Simulated ? Result<CommandResult>(handler(invocationFor(command))) : runReal(command);
  // A status is stored only when a result exists: -1 for death by a signal or a timeout, otherwise
  // the exit code. A failed spawn leaves the record's status empty.
  if (result) impl_->finish(index, result->terminationSignal || result->timedOut ? -1 : result->exitStatus);
  return result;
}

// The thread captures this as a raw pointer, so the runner must outlive it. The result sits in a
// shared_ptr captured by the queued block, and completion runs on queue, not on the worker thread.
void CommandRunner::runAsync(Command command, std::shared_ptr<DispatchQueue> queue, Completion completion) {
  std::thread([this, command = std::move(command), queue = std::move(queue),
               completion = std::move(completion)]() mutable {
    auto result = std::make_shared<Result<CommandResult>>(run(command));
    queue->async([completion = std::move(completion), result] { completion(std::move(*result)); });
  }).detach();
}

Result<pid_t> CommandRunner::launchDetached(const Command& command, const std::string& outputPath) {
  if (command.program.empty()) return commandError(ENOENT, command.program, "not found:");
  SimulatedProgram handler;
  sim::Route route = impl_->registry.route(command.program, &handler);
  size_t index = impl_->record(command, route == sim::Route::Simulated, true);
  if (route == sim::Route::NotFound) return commandError(ENOENT, command.program, "not found:");
  // The handler runs now, on the caller's thread; the made-up pid is already marked reaped, so
  // isRunning answers false for it.
  if (route == sim::Route::Simulated) {
    CommandResult r = handler(invocationFor(command));
    auto child = std::make_shared<DetachedChild>();
    child->reaped = true;
    child->exitStatus = r.terminationSignal ? -1 : r.exitStatus;
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    pid_t pid = impl_->state->nextFakePid++;
    impl_->state->detached[pid] = child;
    impl_->state->setStatus(index, child->exitStatus);
    return pid;
  }

  // Standard input is /dev/null; standard output and standard error both go to outputPath, opened
  // for append and created with mode 0644, or to /dev/null when no path is given.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = outputPath.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : ::open(outputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    int e = errno;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    // When a file was requested, the error names the output path rather than the program.
    return commandError(e, outputPath.empty() ? command.program : outputPath, "cannot start");
  }
  auto pid = spawnChild(command, in, out, out, true);
  ::close(in);
  ::close(out);
  if (!pid) return pid.error();

  auto child = std::make_shared<DetachedChild>();
  // May be -1; signal then falls back to kill by pid number.
  child->pidfd = pidfdOpen(*pid);
  {
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    impl_->state->detached[*pid] = child;
  }
  // The reaper owns the wait; the pidfd is closed under the lock once reaped, so a
  // signal can never reach a recycled pid.
  std::thread([state = impl_->state, child, pid = *pid, index] {
    int status = 0;
    // waitpid is retried while it is interrupted by a signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::optional<int> exit;
    // Death by a signal is stored as -1, and the signal number is not kept.
    if (WIFEXITED(status))
      exit = WEXITSTATUS(status);
    else
      exit = -1;
    std::lock_guard<std::mutex> lock(state->mutex);
    child->reaped = true;
    child->exitStatus = exit;
    if (child->pidfd >= 0) {
      ::close(child->pidfd);
      child->pidfd = -1;
    }
    state->setStatus(index, exit);
    // Wakes every waitForExit blocked on this state, each of which checks its own child's reaped
    // flag.
    state->exited.notify_all();
  }).detach();
  return *pid;
}

// False for a pid this runner never launched and for a simulated one, which is reaped at launch.
bool CommandRunner::isRunning(pid_t pid) const {
  std::lock_guard<std::mutex> lock(impl_->state->mutex);
  auto it = impl_->state->detached.find(pid);
  return it != impl_->state->detached.end() && !it->second->reaped;
}

// nullopt both for an unknown pid and for a child that is still running.
std::optional<int> CommandRunner::exitStatusOf(pid_t pid) const {
  std::lock_guard<std::mutex> lock(impl_->state->mutex);
  auto it = impl_->state->detached.find(pid);
  if (it == impl_->state->detached.end()) return std::nullopt;
  return it->second->exitStatus;
}

// Waits up to timeoutSeconds for the reaper thread; a negative timeout becomes zero. Returns
// nullopt if the pid is unknown or the child has not been reaped when the wait ends. The predicate
// is checked again after each wake-up.
std::optional<int> CommandRunner::waitForExit(pid_t pid, double timeoutSeconds) {
  HV_ASSERT_MAY_WAIT("a child process waited for");
  std::unique_lock<std::mutex> lock(impl_->state->mutex);
  auto it = impl_->state->detached.find(pid);
  if (it == impl_->state->detached.end()) return std::nullopt;
  auto child = it->second;
  impl_->state->exited.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeoutSeconds)),
                                [&] { return child->reaped; });
  return child->exitStatus;
}

// Only pids from launchDetached are accepted. The lock keeps the reaper from closing the pidfd
// during the send.
Status CommandRunner::signal(pid_t pid, int signalNumber) {
  std::lock_guard<std::mutex> lock(impl_->state->mutex);
  auto it = impl_->state->detached.find(pid);
  if (it == impl_->state->detached.end()) {
    return Status(commandError(EPERM, std::to_string(pid), "not started by this program:"));
  }
  auto& child = it->second;
  // A reaped child, including any simulated one, gets ESRCH instead of a signal sent to a pid that
  // may already be reused.
  if (child->reaped) return Status(commandError(ESRCH, std::to_string(pid), "no such process:"));
  int rc = child->pidfd >= 0 ? pidfdSendSignal(child->pidfd, signalNumber) : ::kill(pid, signalNumber);
  if (rc != 0) return Status(commandError(errno, std::to_string(pid), "signal"));
  return Status();
}

// Returns a copy taken under the lock, so the caller can read it while reaper threads keep
// updating statuses.
std::vector<CommandRecord> CommandRunner::history() const {
  std::lock_guard<std::mutex> lock(impl_->state->mutex);
  return impl_->state->history;
}

// base moves forward by the number of records cleared, so numbers held by running calls stay
// meaningful. For example, with 4 records at base 0, base becomes 4 and a later finish for record
// 2 is dropped.
void CommandRunner::clearHistory() {
  std::lock_guard<std::mutex> lock(impl_->state->mutex);
  impl_->state->base += impl_->state->history.size();
  impl_->state->history.clear();
}

}  // namespace hv
