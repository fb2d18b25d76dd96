/*
 * Decides where a program named by a command goes: to a registered simulated handler, to a
 * not-found result because only a desktop provides it, or to a real run. Handlers are kept in a
 * mutex-guarded map keyed by program name or path.
 */
#include "simulated_programs.h"

#include <algorithm>
#include <csignal>

#include "hv/files.h"
#include "hv/paths.h"
#include "hv/strings.h"

namespace hv::sim {

bool isSystemToolPath(std::string_view program) {
  static const std::string_view folders[] = {"/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/", "/usr/libexec/"};
  for (auto folder : folders) {
    // Only a direct child of a folder counts: "/usr/bin/open" matches, while "/usr/bin/" and
    // "/usr/bin/x/open" do not.
    if (program.size() > folder.size() && program.substr(0, folder.size()) == folder &&
        program.find('/', folder.size()) == std::string_view::npos) {
      return true;
    }
  }
  return program.rfind("/System/", 0) == 0 || program.rfind("/Library/Apple/", 0) == 0;
}

void SimulatedProgramRegistry::add(std::string program, SimulatedProgram handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[std::move(program)] = std::move(handler);
}

void SimulatedProgramRegistry::remove(const std::string& program) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(program);
}

void SimulatedProgramRegistry::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.clear();
}

Route SimulatedProgramRegistry::route(std::string_view program, SimulatedProgram* handler) const {
  bool bare = program.find('/') == std::string_view::npos;
  const std::string name = lastPathComponent(program);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(program);
    // The exact key is tried first. A bare name or a system tool path then falls back to its last
    // component, so "/usr/bin/open" finds a handler added as "open", while "/opt/bin/open" needs
    // its own entry.
    if (it == handlers_.end() && (bare || isSystemToolPath(program))) it = handlers_.find(name);
    if (it != handlers_.end()) {
      if (handler) *handler = it->second;
      return Route::Simulated;
    }
  }

  if (bare || isSystemToolPath(program)) {
    const auto& desktopOnly = CommandRunner::desktopOnlyPrograms();
    if (std::find(desktopOnly.begin(), desktopOnly.end(), name) != desktopOnly.end()) return Route::NotFound;
  }
  return Route::Real;
}

}  // namespace hv::sim
