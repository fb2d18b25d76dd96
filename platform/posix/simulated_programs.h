// The table of simulated desktop tools behind CommandRunner (internal to the platform).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hv/command_runner.h"

namespace hv::sim {

enum class Route { Simulated, NotFound, Real };

class SimulatedProgramRegistry {
 public:
  void add(std::string program, SimulatedProgram handler);
  void remove(const std::string& program);
  void clear();
  // Where `program` goes; the handler when it is simulated.
  Route route(std::string_view program, SimulatedProgram* handler = nullptr) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SimulatedProgram, std::less<>> handlers_;
};

// Whether a path lies in a folder of system tools, where the desktop keeps its own.
bool isSystemToolPath(std::string_view program);

}  // namespace hv::sim
