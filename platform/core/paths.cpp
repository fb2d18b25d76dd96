/*
 * Builds user and system directory paths. home() takes HOME, then the password database, then "/".
 * The per-user folders are joined onto home or onto its Library folder. Absolute system paths are
 * placed under systemRoot(), which comes from a mutex-guarded override, then HV_SYSTEM_ROOT, then
 * a folder in home.
 */
#include "hv/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace hv {
namespace {

// Function-local statics are created on first use, so they are ready even for calls made during
// static initialization.
std::mutex& rootMutex() {
  static std::mutex m;
  return m;
}
std::string& rootOverride() {
  static std::string root;
  return root;
}

std::string stripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string Paths::join(std::string_view base, std::string_view component) {
  std::string out(base);
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  if (component.empty()) return out.empty() ? std::string() : out;
  if (out.empty()) return std::string(component);
  // The separator is added only when missing: join("/", "a") gives "/a".
  if (out.back() != '/') out += '/';
  out += component;
  return out;
}

std::string Paths::home() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return stripTrailingSlashes(home);
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // The call can fail or find no entry; either way the result falls back to "/".
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
    return stripTrailingSlashes(result->pw_dir);
  }
  return "/";
}

std::string Paths::library() { return join(home(), "Library"); }
std::string Paths::applicationSupport() { return join(library(), "Application Support"); }
std::string Paths::logs() { return join(library(), "Logs"); }
std::string Paths::preferences() { return join(library(), "Preferences"); }
std::string Paths::launchAgents() { return join(library(), "LaunchAgents"); }
std::string Paths::caches() { return join(library(), "Caches"); }
std::string Paths::applications() { return join(home(), "Applications"); }
std::string Paths::desktop() { return join(home(), "Desktop"); }
std::string Paths::documents() { return join(home(), "Documents"); }
std::string Paths::downloads() { return join(home(), "Downloads"); }

std::string Paths::temporary() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return stripTrailingSlashes(tmp);
  return "/tmp";
}

std::string Paths::expandTilde(std::string_view path) {
  if (path == "~") return home();
  // Only "~" and "~/..." are expanded; "~name/x" is returned as it stands.
  if (path.rfind("~/", 0) == 0) return join(home(), path.substr(2));
  return std::string(path);
}

std::string Paths::systemRoot() {
  {
    std::lock_guard<std::mutex> lock(rootMutex());
    // The override is read under the lock and returned as a copy, so setSystemRoot can run
    // concurrently.
    if (!rootOverride().empty()) return rootOverride();
  }
  if (const char* env = std::getenv("HV_SYSTEM_ROOT"); env && *env) return stripTrailingSlashes(env);
  return join(home(), ".halvane-system");
}

void Paths::setSystemRoot(std::string root) {
  std::lock_guard<std::mutex> lock(rootMutex());
  // An empty root clears the override, so HV_SYSTEM_ROOT or the default under home applies again.
  rootOverride() = root.empty() ? std::string() : stripTrailingSlashes(std::move(root));
}

std::string Paths::system(std::string_view absolutePath) {
  std::string root = systemRoot();
  // With the root at "/", the path is kept absolute, and a '/' is added if it lacks one: "Volumes"
  // gives "/Volumes". Otherwise root "/r" and "/Library" give "/r/Library".
  if (root == "/") {
    std::string p(absolutePath);
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    return p;
  }
  return join(root, absolutePath);
}

std::string Paths::usersShared() { return system("/Users/Shared"); }
std::string Paths::volumes() { return system("/Volumes"); }
std::string Paths::systemApplications() { return system("/Applications"); }
std::string Paths::systemLibrary() { return system("/Library"); }

}  // namespace hv
