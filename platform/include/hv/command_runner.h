// Runs programs with argument vectors, never through a shell string.
//
// Routing: the simulated desktop registers handlers for the desktop's own tools
// ("defaults", "killall", "launchctl", "osascript", "tccutil", ...). A command goes
// to a handler when its program is registered under that exact text, or when it is
// a bare name or a path in a system tool folder (/bin, /usr/bin, /sbin, /usr/sbin,
// /usr/libexec, /System/...) whose last component is registered. A desktop tool
// that is not registered is never run on the host (the host's own killall or
// pkill must not touch processes this program did not start): it fails with
// ENOENT "not found". Everything else runs as a real child process.
//
// Every command (real or simulated) is recorded with its exact argument vector,
// so tests can assert what was run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"

namespace hv {

class DispatchQueue;

struct Command {
  // An absolute path, or a bare name looked up in $PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> arguments;
  // Changes to the inherited environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> environment;
  // Starts from an empty environment instead of this process's one.
  bool clearEnvironment = false;
  // Working folder ("" keeps ours).
  std::string workingDirectory;
  // Bytes written to the child's standard input (then closed). Without it the
  // child reads /dev/null.
  std::optional<std::string> standardInput;
  // Seconds before the child (and its process group) is killed. Always bounded.
  double timeout = 120;
  // Output beyond this many bytes per stream is dropped (the child is not stopped).
  size_t maxOutputBytes = 16 * 1024 * 1024;

  Command() = default;
  Command(std::string program, std::vector<std::string> arguments = {})
      : program(std::move(program)), arguments(std::move(arguments)) {}
};

struct CommandResult {
  // The exit status; -1 when the child ended by a signal.
  int exitStatus = 0;
  // The signal that ended the child, 0 when it exited.
  int terminationSignal = 0;
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
  bool succeeded() const { return exitStatus == 0 && terminationSignal == 0 && !timedOut; }
};

// What a simulated program is given.
struct SimulatedInvocation {
  std::string program;  // as the caller wrote it
  std::vector<std::string> arguments;
  std::map<std::string, std::optional<std::string>> environment;
  std::string workingDirectory;
  std::optional<std::string> standardInput;
};
using SimulatedProgram = std::function<CommandResult(const SimulatedInvocation&)>;

struct CommandRecord {
  std::string program;
  std::vector<std::string> arguments;
  bool simulated = false;
  bool detached = false;
  // The outcome: exit status (-1 for a signal or time-out), nullopt when the command
  // could not start or was launched detached.
  std::optional<int> exitStatus;
};

class CommandRunner {
 public:
  using Completion = std::function<void(Result<CommandResult>)>;

  // The process-wide runner (tests may install another one).
  static CommandRunner& shared();
  static void setShared(std::shared_ptr<CommandRunner> runner);  // nullptr: back to the default

  CommandRunner();
  virtual ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs the command to its end. An error only when it could not start (ENOENT for
  // an unknown program); a non-zero exit, a signal or a time-out is a result.
  Result<CommandResult> run(const Command& command);
  // Runs on a worker thread and delivers the result as a task of `queue`.
  void runAsync(Command command, std::shared_ptr<DispatchQueue> queue, Completion completion);

  // Starts the command in its own session without waiting, and answers its pid.
  // Its output goes to `outputPath` (appended) or /dev/null. The runner reaps it.
  // A simulated program runs its handler at once and gets a made-up pid (>= 1000000).
  Result<pid_t> launchDetached(const Command& command, const std::string& outputPath = {});
  // Whether a child started by launchDetached is still running.
  bool isRunning(pid_t pid) const;
  // Its exit status once it ended (-1 for a signal), nullopt while running or unknown.
  std::optional<int> exitStatusOf(pid_t pid) const;
  // Waits up to `timeoutSeconds` (real time: the child runs in real time) for a
  // child started by launchDetached to end; its exit status, nullopt on time-out.
  std::optional<int> waitForExit(pid_t pid, double timeoutSeconds);
  // Sends a signal to a child started by launchDetached. Refused (EPERM) for any
  // other pid: this program never signals processes it did not start.
  Status signal(pid_t pid, int signalNumber);

  // --- Simulated programs ---
  // Registers (or replaces) the handler for a program name ("defaults") or exact
  // path ("/usr/bin/defaults").
  void registerSimulated(std::string program, SimulatedProgram handler);
  void unregisterSimulated(const std::string& program);
  void clearSimulated();
  // Whether `program` would be routed to a handler.
  bool isSimulated(std::string_view program) const;
  // Desktop tools that never run for real (names, compared with the last component).
  static const std::vector<std::string>& desktopOnlyPrograms();

  // --- Record of what ran ---
  std::vector<CommandRecord> history() const;
  void clearHistory();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv
