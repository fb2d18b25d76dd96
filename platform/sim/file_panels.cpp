#include "hv/sim/file_panels.h"

#include <deque>
#include <mutex>

#include "hv/file_panels.h"

namespace hv::sim {
namespace {

struct State {
  std::mutex mutex;
  std::deque<std::optional<std::string>> choices;
  int panelsShown = 0;
  std::vector<std::string> opened;
};

State& state() {
  static State* s = new State();  // lives until exit
  return *s;
}

class SimOpenPanel final : public OpenPanel {
 public:
  std::optional<std::string> chooseFolder() override {
    std::lock_guard lock(state().mutex);
    ++state().panelsShown;
    if (state().choices.empty()) return std::nullopt;
    auto choice = std::move(state().choices.front());
    state().choices.pop_front();
    return choice;
  }
};

class SimDefaultApplications final : public DefaultApplications {
 public:
  bool openDocument(const std::string& fileURL) override {
    std::lock_guard lock(state().mutex);
    state().opened.push_back(fileURL);
    return true;
  }
};

}  // namespace

SimFilePanels& SimFilePanels::shared() {
  static SimFilePanels panels;
  return panels;
}

void SimFilePanels::enqueueFolderChoice(std::optional<std::string> folder) {
  std::lock_guard lock(state().mutex);
  state().choices.push_back(std::move(folder));
}

int SimFilePanels::panelsShown() const {
  std::lock_guard lock(state().mutex);
  return state().panelsShown;
}

std::vector<std::string> SimFilePanels::openedDocuments() const {
  std::lock_guard lock(state().mutex);
  return state().opened;
}

void SimFilePanels::reset() {
  std::lock_guard lock(state().mutex);
  state().choices.clear();
  state().panelsShown = 0;
  state().opened.clear();
}

void installSimulatedFilePanels() {
  static SimOpenPanel panel;
  static SimDefaultApplications opener;
  OpenPanel::install(panel);
  DefaultApplications::install(opener);
}

}  // namespace hv::sim
