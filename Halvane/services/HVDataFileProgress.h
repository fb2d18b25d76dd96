// The window the data-file download shows while it runs: a title line (the test's name)
// and a progress line. The browser layer provides it (wired by the application).
#pragma once

#include <string>

class HVDataFileProgress {
 public:
  virtual ~HVDataFileProgress() = default;
  virtual void displayWindow() = 0;
  virtual void UpdateTestName(const std::string& name) = 0;
  virtual void UpdateProgress(const std::string& text) = 0;
  virtual void closeProgress() = 0;
};
