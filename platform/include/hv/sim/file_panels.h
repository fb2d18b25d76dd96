// The simulated open panel and default applications: panels answer what the test queued
// (cancel when nothing is queued), opened documents are recorded, never run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hv/sim/control.h"

namespace hv::sim {

class SimFilePanels {
 public:
  static SimFilePanels& shared();
  // The next panel's answer: a folder, or nullopt for cancel.
  void enqueueFolderChoice(std::optional<std::string> folder);
  int panelsShown() const;
  // The file URLs opened with their default application, oldest first.
  std::vector<std::string> openedDocuments() const;
  void reset();
};

void installSimulatedFilePanels();

}  // namespace hv::sim
