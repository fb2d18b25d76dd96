#include "hv/sim/launch_agents.h"

#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>

#include "hv/files.h"
#include "hv/paths.h"
#include "hv/sim/preference_tools.h"

namespace hv::sim {

// ---- launch agents

namespace {

struct LoadedAgent {
  std::string plistPath;
  pid_t pid = 0;  // 0: not started
};

struct LaunchAgentTable {
  std::mutex mutex;
  // home folder -> label -> agent
  std::map<std::string, std::map<std::string, LoadedAgent>> byHome;
};

LaunchAgentTable& agentTable() {
  static LaunchAgentTable table;
  return table;
}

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

}  // namespace

CommandResult simulatedLaunchctl(const SimulatedInvocation& invocation) {
  const std::vector<std::string>& args = invocation.arguments;
  if (args.empty()) return toolResult(64, {}, "usage: launchctl <subcommand>\n");
  LaunchAgentTable& table = agentTable();
  const std::string home = Paths::home();

  if (args[0] == "list") {
    std::string out = "PID\tStatus\tLabel\n";
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const auto& [label, agent] : table.byHome[home]) {
      // A program that ended shows "-" and its last exit status.
      std::optional<int> status = agent.pid > 0 ? CommandRunner::shared().exitStatusOf(agent.pid) : std::nullopt;
      bool running = agent.pid > 0 && !status && CommandRunner::shared().isRunning(agent.pid);
      out += (running ? std::to_string(agent.pid) : std::string("-")) + "\t" + std::to_string(status.value_or(0)) +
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
    LoadedAgent agent;
    {
      std::lock_guard<std::mutex> lock(table.mutex);
      auto& agents = table.byHome[home];
      auto it = agents.find(*label);
      if (it == agents.end()) return toolResult(1, {}, "Could not find specified service\n");
      agent = it->second;
      agents.erase(it);
    }
    if (agent.pid > 0 && CommandRunner::shared().isRunning(agent.pid)) (void)CommandRunner::shared().signal(agent.pid, SIGTERM);
    return toolResult(0, {});
  }

  {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.byHome[home].count(*label)) return toolResult(5, {}, "Load failed: 5: Input/output error\n");
  }
  LoadedAgent agent{path, 0};
  const Array* programArguments = plist->get("ProgramArguments").asArray();
  if (plist->get("RunAtLoad").boolValue() && programArguments && !programArguments->empty()) {
    std::vector<std::string> argv;
    for (const Value& v : *programArguments) argv.push_back(v.stringValue().value_or(""));
    Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    Result<pid_t> pid = CommandRunner::shared().launchDetached(command);
    if (!pid.ok()) return toolResult(1, {}, "Load failed: " + pid.error().description + "\n");
    agent.pid = *pid;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  table.byHome[home][*label] = agent;
  return toolResult(0, {});
}

void registerLaunchctl(CommandRunner& runner) { runner.registerSimulated("launchctl", simulatedLaunchctl); }

}  // namespace hv::sim
