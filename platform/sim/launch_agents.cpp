#include "hv/sim/launch_agents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/sim/preference_tools.h"

namespace hv::sim {

// ---- launch agents

namespace {

// The loaded agents of one home, kept on disk so that every program of the session (the
// browser that loads the monitor, the monitor that lists and unloads itself) sees one table:
// "~/.hv-sim/launchd.plist", {label: {"path": agent file, "pid": started process}}, read and
// written under an exclusive lock of the folder.
class AgentTable {
 public:
  AgentTable() {
    folder_ = Paths::join(Paths::home(), ".hv-sim");
    (void)files::createDirectory(folder_, 0700, true);
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    if (Result<Data> bytes = files::readFile(file(), 1024 * 1024); bytes.ok()) {
      if (Result<Value> value = Value::fromPropertyList(*bytes); value.ok() && value->asDictionary())
        agents = *value->asDictionary();
    }
  }
  ~AgentTable() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  AgentTable(const AgentTable&) = delete;
  AgentTable& operator=(const AgentTable&) = delete;

  bool save() {
    files::WriteOptions options;
    options.atomic = true;
    options.mode = 0600;
    return files::writeFile(file(), Value(agents).toXMLPropertyList(), options).ok();
  }

  Dictionary agents;

 private:
  std::string file() const { return Paths::join(folder_, "launchd.plist"); }
  std::string folder_;
  int fd_ = -1;
};

CommandResult toolResult(int status, std::string out, std::string err = {}) {
  CommandResult r;
  r.exitStatus = status;
  r.standardOutput = std::move(out);
  r.standardError = std::move(err);
  return r;
}

std::optional<Dictionary> readAgentPlist(const std::string& path) {
  Result<Data> bytes = files::readFile(path, 1024 * 1024);
  if (!bytes.ok()) return std::nullopt;
  Result<Value> value = Value::fromPropertyList(*bytes);
  if (!value.ok() || !value->asDictionary()) return std::nullopt;
  return *value->asDictionary();
}

// Whether the agent's program still runs, and its exit status when this process started
// it and saw it end.
std::pair<bool, int> agentState(pid_t pid) {
  if (pid <= 0) return {false, 0};
  CommandRunner& runner = CommandRunner::shared();
  if (std::optional<int> status = runner.exitStatusOf(pid)) return {false, *status};
  if (runner.isRunning(pid)) return {true, 0};
  return {ProcessTable::isRunning(pid), 0};
}

}  // namespace

CommandResult simulatedLaunchctl(const SimulatedInvocation& invocation) {
  const std::vector<std::string>& args = invocation.arguments;
  if (args.empty()) return toolResult(64, {}, "usage: launchctl <subcommand>\n");

  if (args[0] == "list") {
    std::string out = "PID\tStatus\tLabel\n";
    AgentTable table;
    for (const auto& [label, agent] : table.agents) {
      auto [running, status] = agentState(static_cast<pid_t>(agent["pid"].intValue()));
      out += (running ? std::to_string(agent["pid"].intValue()) : std::string("-")) + "\t" + std::to_string(status) +
             "\t" + label + "\n";
    }
    return toolResult(0, out);
  }

  if (args[0] == "kickstart") {
    // "kickstart [-k] gui/<uid>/<label>": only this user's own GUI domain exists here.
    const std::string& target = args.back();
    const std::string prefix = "gui/" + std::to_string(::getuid()) + "/";
    if (args.size() < 2 || target.rfind(prefix, 0) != 0 || target.size() == prefix.size())
      return toolResult(113, {}, "Could not find service \"" + target + "\" in domain for port\n");
    recordRestart(target.substr(prefix.size()));
    return toolResult(0, {});
  }

  if ((args[0] != "load" && args[0] != "unload") || args.size() < 2)
    return toolResult(64, {}, "usage: launchctl load|unload <path>\n");
  const std::string& path = args.back();
  std::optional<Dictionary> plist = readAgentPlist(path);
  std::optional<std::string> label = plist ? plist->get("Label").stringValue() : std::nullopt;
  if (!label || label->empty()) return toolResult(1, {}, path + ": Invalid property list\n");

  if (args[0] == "unload") {
    pid_t pid = 0;
    {
      AgentTable table;
      const Value* agent = table.agents.find(*label);
      if (!agent) return toolResult(1, {}, "Could not find specified service\n");
      pid = static_cast<pid_t>((*agent)["pid"].intValue());
      table.agents.remove(*label);
      if (!table.save()) return toolResult(1, {}, "Unload failed: cannot write the agent table\n");
    }
    // Only a program this process started is ended: an agent that unloads itself goes on
    // to finish its own work.
    if (pid > 0 && CommandRunner::shared().isRunning(pid)) (void)CommandRunner::shared().signal(pid, SIGTERM);
    return toolResult(0, {});
  }

  // The table stays locked while the program starts, so two loads cannot both start it.
  AgentTable table;
  if (table.agents.find(*label)) return toolResult(5, {}, "Load failed: 5: Input/output error\n");
  long long pid = 0;
  const Array* programArguments = plist->get("ProgramArguments").asArray();
  if (plist->get("RunAtLoad").boolValue() && programArguments && !programArguments->empty()) {
    std::vector<std::string> argv;
    for (const Value& v : *programArguments) argv.push_back(v.stringValue().value_or(""));
    Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    Result<pid_t> started = CommandRunner::shared().launchDetached(command);
    if (!started.ok()) return toolResult(1, {}, "Load failed: " + started.error().description + "\n");
    pid = *started;
  }
  table.agents.set(*label, Value(Dictionary{{"path", Value(path)}, {"pid", Value(pid)}}));
  if (!table.save()) return toolResult(1, {}, "Load failed: cannot write the agent table\n");
  return toolResult(0, {});
}

void registerLaunchctl(CommandRunner& runner) { runner.registerSimulated("launchctl", simulatedLaunchctl); }

}  // namespace hv::sim
