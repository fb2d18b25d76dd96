/*
 * Turns the watched browser's identity into a companion's launch arguments and back, and asks the
 * process table whether that very process still runs.
 */
#include "core/CompanionBrowserProcess.h"

#include <charconv>

#include "hv/process_table.h"

namespace CompanionBrowserProcess {
namespace {

template <typename Number>
std::optional<Number> number(const std::string& text) {
  Number value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a whole-string number passes: "", "12a" or " 12" give nullopt, as does a value outside
  // the type's range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const std::string& name) {
  // Unlike CommandLineOption::value, this looks from the first element on and also returns an
  // empty following element.
  for (size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == name) return arguments[i + 1];
  return std::nullopt;
}

}  // namespace

std::optional<Identity> currentProcess() { return hv::ProcessTable::identityOf(hv::ProcessTable::currentPid()); }

std::vector<std::string> arguments(const Identity& identity) {
  return {kPidArgument, std::to_string(identity.pid), kStartArgument, std::to_string(identity.startTime)};
}

std::optional<Identity> fromArguments(const std::vector<std::string>& arguments) {
  std::optional<std::string> pidText = valueAfter(arguments, kPidArgument);
  std::optional<std::string> startText = valueAfter(arguments, kStartArgument);
  if (!pidText || !startText) return std::nullopt;
  // value_or, not *pid: GCC 12 at -O1 takes the optional's payload for possibly unset.
  const pid_t pid = number<pid_t>(*pidText).value_or(0);
  const std::optional<unsigned long long> start = number<unsigned long long>(*startText);
  // A pid that failed to parse became 0 above, so this one test refuses it together with 0 and 1
  // given outright.
  if (pid <= 1 || !start) return std::nullopt;
  return Identity{pid, *start};
}

bool isRunning(const Identity& identity) { return hv::ProcessTable::isRunning(identity); }

}  // namespace CompanionBrowserProcess
