#include "companions/companion_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hv/clock.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"

extern char** environ;

namespace hvtest {

std::string builtBundle() { return std::string(HV_BUILD_DIR) + "/Halvane.app"; }

std::string standInBrowserExecutable() { return std::string(HV_BUILD_DIR) + "/tests/stand-in/Halvane.app/Contents/MacOS/Halvane"; }

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& path, const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argp.data(), envp.data()) != 0) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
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
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return status_;
}

void ChildProcess::kill(int signalNumber) {
  if (!status_) ::kill(pid_, signalNumber);
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
  hv::ScopedClock realTime(std::make_shared<hv::RealClock>());
  return hv::RunLoop::current().runUntil(done, seconds);
}

std::string readText(const std::string& path) {
  hv::Result<std::string> text = hv::files::readText(path);
  return text.ok() ? *text : std::string();
}

bool contains(const std::string& path, const std::string& text) { return readText(path).find(text) != std::string::npos; }

std::string logsOf(const std::string& folder) {
  std::string all;
  const std::string dir = hv::Paths::join(hv::Paths::logs(), folder);
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(dir);
  if (!names.ok()) return all;
  for (const std::string& name : *names) all += readText(hv::Paths::join(dir, name));
  return all;
}

void writePlist(const std::string& path, const hv::Value& value) {
  (void)hv::files::createDirectory(hv::files::parentOf(path), 0755, true);
  (void)hv::files::writeFile(path, value.toXMLPropertyList());
}

std::vector<pid_t> processesRunning(const std::string& executablePath) {
  std::vector<pid_t> pids;
  for (const hv::ProcessEntry& entry : hv::ProcessTable::all())
    if (entry.uid == ::getuid() && entry.state != 'Z' && entry.executablePath == executablePath) pids.push_back(entry.pid);
  return pids;
}

void killAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

}  // namespace hvtest
