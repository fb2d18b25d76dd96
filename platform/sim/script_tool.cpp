/*
 * Simulates osascript for a few exact script texts. The two logout scripts are recorded per home
 * directory, with a flag for the forced form. A shell command that removes the quarantine
 * attribute is carried out for real on the named file tree. Every other script fails with status
 * 1. logoutRequests and clearLogoutRequests read and reset the logout log under its mutex.
 */
#include "hv/sim/script_tool.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "hv/files.h"
#include "hv/paths.h"
#include "hv/strings.h"

namespace hv::sim {

namespace {

// Scripts are compared to these texts exactly after trimming, so any change in wording or inner
// spacing makes a script unrecognised.
constexpr std::string_view kLogout = "tell application \"System Events\" to log out";
constexpr std::string_view kForcedLogout =
    "tell application \"loginwindow\" to \xC2\xAB"
    "event aevtrlgo\xC2\xBB";
// This prefix is followed by the path as a quoted AppleScript string that runs up to the script's
// final quote.
constexpr std::string_view kQuarantineHead =
    "do shell script \"/usr/bin/xattr -dr com.apple.quarantine \" & quoted form of \"";

struct LogoutTable {
  std::mutex mutex;
  // One entry per logout request, in order, with true marking the forced form.
  std::map<std::string, std::vector<bool>> byHome;
};

LogoutTable& logouts() {
  static LogoutTable table;
  return table;
}

CommandResult answer(int status, std::string error = {}) {
  CommandResult r;
  r.exitStatus = status;
  r.standardError = std::move(error);
  return r;
}

// The text of an AppleScript string literal's body: backslash escapes undone.
std::string unescaped(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // A backslash makes the next character literal, so the body a\"b gives a"b. A lone backslash
    // at the very end is kept.
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

CommandResult removeQuarantine(const std::string& path) {
  // Relative paths are rejected, and existence is checked without following a final symlink; both
  // failures mimic the xattr tool's message.
  if (path.empty() || path.front() != '/' || !files::existsNoFollow(path))
    return answer(1, "xattr: No such file: " + path + "\n");
  auto strip = [](const std::string& item) {
    // The attribute is removed only where it is present, and removal errors are ignored.
    if (files::getXattr(item, "com.apple.quarantine").ok()) (void)files::removeXattr(item, "com.apple.quarantine");
  };
  strip(path);
  std::error_code ec;
  if (files::isDirectory(path)) {
    // The walk stops silently at the first iteration error. Symlink entries are not stripped, and
    // the iterator does not descend into linked directories by default.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_symlink()) strip(it->path().string());
  }
  // The result is success even if some removals failed.
  return answer(0);
}

}  // namespace

CommandResult simulatedOsascript(const SimulatedInvocation& invocation) {
  std::string script;
  const std::vector<std::string>& args = invocation.arguments;
  // "-e script" takes the script from the next argument. Otherwise the first argument is a script
  // file, read up to kMaxScriptBytes.
  if (args.size() >= 2 && args[0] == "-e") {
    script = args[1];
  } else if (!args.empty()) {
    Result<std::string> text = files::readText(args[0], files::kMaxScriptBytes);
    if (!text) return answer(1, "osascript: " + text.error().description + "\n");
    script = *text;
  } else {
    return answer(1, "osascript: no script\n");
  }
  const std::string_view body = trimmedView(script);

  if (body == kLogout || body == kForcedLogout) {
    std::lock_guard<std::mutex> lock(logouts().mutex);
    logouts().byHome[Paths::home()].push_back(body == kForcedLogout);
    return answer(0);
  }
  // The prefix itself ends in a quote, so the size check makes sure the closing quote is a
  // separate character after it.
  if (body.starts_with(kQuarantineHead) && body.ends_with('"') && body.size() > kQuarantineHead.size())
    return removeQuarantine(unescaped(body.substr(kQuarantineHead.size(), body.size() - kQuarantineHead.size() - 1)));
  return answer(1, "osascript: the simulated desktop runs only the program's session scripts\n");
}

void registerOsascript(CommandRunner& runner) { runner.registerSimulated("osascript", simulatedOsascript); }

std::vector<bool> logoutRequests() {
  std::lock_guard<std::mutex> lock(logouts().mutex);
  auto it = logouts().byHome.find(Paths::home());
  // The list is returned as a copy, and a home with no requests gives an empty list.
  return it == logouts().byHome.end() ? std::vector<bool>{} : it->second;
}

void clearLogoutRequests() {
  std::lock_guard<std::mutex> lock(logouts().mutex);
  logouts().byHome.erase(Paths::home());
}

}  // namespace hv::sim
