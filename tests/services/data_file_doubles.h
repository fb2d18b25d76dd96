// What the data-file service asks of the browser, recorded: its progress window and the
// browser window's hide and show.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/HVDataFileService.h"

namespace servicestest {

class RecordingProgress : public HVDataFileProgress {
 public:
  bool shown = false;
  bool closed = false;
  std::string title;
  std::vector<std::string> texts;
  // Runs while the window shows (the page calling again meanwhile).
  std::function<void()> whileShown;
  void displayWindow() override {
    shown = true;
    if (whileShown) whileShown();
  }
  void UpdateTestName(const std::string& name) override { title = name; }
  void UpdateProgress(const std::string& text) override { texts.push_back(text); }
  void closeProgress() override { closed = true; }
};

// A host for tests that do not look at the windows.
inline HVDataFileService::Host unwatchedDataFileHost() {
  HVDataFileService::Host host;
  host.hideBrowserWindow = [] {};
  host.showBrowserWindow = [] {};
  host.makeProgress = [] { return std::make_shared<RecordingProgress>(); };
  return host;
}

}  // namespace servicestest
