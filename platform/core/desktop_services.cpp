/*
 * Gives each desktop service a process-wide slot, which the platform fills with install() and
 * callers read with shared(). It also holds the service methods built on other calls. OSVersion
 * converts between a version record and dotted text. Workspace launches an application bundle's
 * executable detached through the shared CommandRunner and checks whether a process still runs.
 * WindowServer cuts its on-screen window list at a given window.
 */
#include "hv/desktop_services.h"

#include <fmt/format.h>

#include <cerrno>

#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/strings.h"
#include "service_slot.h"

namespace hv {
namespace {

detail::ServiceSlot<SystemFacts> g_systemFacts;
detail::ServiceSlot<BrowserFacts> g_browserFacts;
detail::ServiceSlot<Screens> g_screens;
detail::ServiceSlot<Workspace> g_workspace;
detail::ServiceSlot<Reachability> g_reachability;
detail::ServiceSlot<SymbolicHotKeys> g_symbolicHotKeys;
detail::ServiceSlot<WindowServer> g_windowServer;

}  // namespace

std::string OSVersion::string() const {
  // A zero patch is left out, e.g. 14.2.0 prints as "14.2".
  if (patch == 0) return fmt::format("{}.{}", major, minor);
  return fmt::format("{}.{}.{}", major, minor, patch);
}

// Accepts one to three dot-separated decimal parts, with missing parts zero: "14" gives 14.0.0.
// Empty parts, a trailing dot, other characters or a fourth part give nullopt.
std::optional<OSVersion> OSVersion::parse(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t count = 0;
  size_t i = 0;
  while (count < 3) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      // Each part is capped at 100000, so the int conversion cannot overflow.
      if (value > 100000) return std::nullopt;
      ++i;
    }
    parts[count++] = static_cast<int>(value);
    if (i == text.size()) break;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return OSVersion{parts[0], parts[1], parts[2]};
}

SystemFacts& SystemFacts::shared() { return g_systemFacts.require("SystemFacts"); }
void SystemFacts::install(SystemFacts& facts) { g_systemFacts.set(&facts); }
BrowserFacts& BrowserFacts::shared() { return g_browserFacts.require("BrowserFacts"); }
void BrowserFacts::install(BrowserFacts& facts) { g_browserFacts.set(&facts); }
Screens& Screens::shared() { return g_screens.require("Screens"); }
void Screens::install(Screens& screens) { g_screens.set(&screens); }
Workspace& Workspace::shared() { return g_workspace.require("Workspace"); }
void Workspace::install(Workspace& workspace) { g_workspace.set(&workspace); }
WindowServer& WindowServer::shared() { return g_windowServer.require("WindowServer"); }
void WindowServer::install(WindowServer& server) { g_windowServer.set(&server); }

// Returns the windows listed before the given one, e.g. [A, B, C] and B gives [A]; an unknown
// number gives an empty list.
std::vector<WindowInfo> WindowServer::onScreenWindowsAbove(uint32_t windowNumber) const {
  std::vector<WindowInfo> all = onScreenWindows();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].number == windowNumber) return std::vector<WindowInfo>(all.begin(), all.begin() + static_cast<long>(i));
  return {};
}

Result<int> Workspace::launchApplication(const Url& url, const std::vector<std::string>& arguments) {
  // Only absolute file URL paths are accepted; any other URL yields error 1.
  const std::string path = url.isFileUrl() ? url.path() : std::string();
  if (path.empty() || path.front() != '/')
    return Error{"HVWorkspaceErrorDomain", 1, "not a file URL of an application: " + url.absoluteString()};
  // The name comes from the bundle's CFBundleExecutable key. If that is missing or not a plain
  // file name, the bundle folder's name without ".app" is used instead.
  std::string name = Bundle(path).objectForInfoDictionaryKey("CFBundleExecutable").stringValue().value_or("");
  if (name.empty() || !files::isPlainFileName(name)) {
    name = lastPathComponent(path);
    if (name.ends_with(".app")) name.resize(name.size() - 4);
  }
  const std::string executable = Paths::join(path, "Contents/MacOS/" + name);
  if (!files::isExecutable(executable))
    return Error{"HVWorkspaceErrorDomain", 2, "no executable in the application at " + path};
  // The launched process id is returned as an int, and launch errors pass through unchanged.
  Result<pid_t> pid = CommandRunner::shared().launchDetached(Command(executable, arguments));
  if (!pid) return pid.error();
  return static_cast<int>(*pid);
}

// Any pid the command runner does not report as running counts as terminated.
bool Workspace::isTerminated(int pid) const { return !CommandRunner::shared().isRunning(pid); }
Reachability& Reachability::shared() { return g_reachability.require("Reachability"); }
void Reachability::install(Reachability& reachability) { g_reachability.set(&reachability); }
SymbolicHotKeys& SymbolicHotKeys::shared() { return g_symbolicHotKeys.require("SymbolicHotKeys"); }
void SymbolicHotKeys::install(SymbolicHotKeys& hotKeys) { g_symbolicHotKeys.set(&hotKeys); }

}  // namespace hv
