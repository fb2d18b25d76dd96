#include "hv/sim/file_panels.h"

#include <deque>
#include <mutex>

#include "hv/file_panels.h"

namespace hv::sim {
namespace {

struct PanelState {
  std::mutex mutex;
  std::deque<std::optional<std::string>> choices;
  int panelsShown = 0;
  std::vector<std::string> opened;
};

PanelState& panelState() {
  static PanelState* s = new PanelState();  // lives until exit
  return *s;
}

class SimOpenPanel final : public OpenPanel {
 public:
  std::optional<std::string> chooseFolder() override {
    std::lock_guard lock(panelState().mutex);
    // Counted before the queue is checked, so a panel with no queued answer still counts.
    ++panelState().panelsShown;
    if (panelState().choices.empty()) return std::nullopt;
    auto choice = std::move(panelState().choices.front());
    panelState().choices.pop_front();
    return choice;
  }
};

class SimDefaultApplications final : public DefaultApplications {
 public:
  bool openDocument(const std::string& fileURL) override {
    std::lock_guard lock(panelState().mutex);
    panelState().opened.push_back(fileURL);
    return true;
  }
};

}  // namespace

SimFilePanels& SimFilePanels::shared() {
  static SimFilePanels panels;
  return panels;
}

void SimFilePanels::enqueueFolderChoice(std::optional<std::string> folder) {
  std::lock_guard lock(panelState().mutex);
  panelState().choices.push_back(std::move(folder));
}

int SimFilePanels::panelsShown() const {
  std::lock_guard lock(panelState().mutex);
  return panelState().panelsShown;
}

std::vector<std::string> SimFilePanels::openedDocuments() const {
  std::lock_guard lock(panelState().mutex);
  return panelState().opened;
}

// Queued choices, the panel count and the opened list are all emptied together under one lock.
void SimFilePanels::reset() {
  std::lock_guard lock(panelState().mutex);
  panelState().choices.clear();
  panelState().panelsShown = 0;
  panelState().opened.clear();
}

void installSimulatedFilePanels() {
  static SimOpenPanel panel;
  static SimDefaultApplications opener;
  OpenPanel::install(panel);
  DefaultApplications::install(opener);
}

}  // namespace hv::sim
