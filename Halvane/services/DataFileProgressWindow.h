// The borderless progress window of the data-file download: a title line (the test's
// name) and a progress line, centred on the main screen.
#pragma once

#include <memory>
#include <string>

#include "hv/window.h"
#include "services/HVDataFileService.h"

class DataFileProgressWindow : public HVDataFileProgress {
 public:
  void displayWindow() override;
  void UpdateTestName(const std::string& name) override;
  void UpdateProgress(const std::string& text) override;
  void closeProgress() override;

  const std::string& progressText() const { return progressText_; }
  std::shared_ptr<hv::Window> window() const { return window_; }

 private:
  std::shared_ptr<hv::Window> window_;
  std::string testName_;
  std::string progressText_;
};
