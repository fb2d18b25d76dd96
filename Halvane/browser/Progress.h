// The progress window of the exam data-file download: two lines on a teal band in the
// middle of the main screen, attached above the main window.
#pragma once

#include <memory>
#include <string>

#include "hv/view.h"
#include "hv/window.h"
#include "services/HVDataFileProgress.h"

class Progress : public HVDataFileProgress {
 public:
  static constexpr double kWidth = 700;
  static constexpr double kHeight = 100;

  Progress() = default;
  static std::unique_ptr<Progress> initWithProgress() { return std::make_unique<Progress>(); }

  void displayWindow() override;
  void UpdateTestName(const std::string& text) override;
  void UpdateProgress(const std::string& text) override;
  void closeProgress() override;

  const std::shared_ptr<hv::Window>& window() const { return progWindow_; }
  const std::shared_ptr<hv::TextField>& titleField() const { return titleField_; }
  const std::shared_ptr<hv::TextField>& progressField() const { return progressField_; }

 private:
  std::shared_ptr<hv::Window> progWindow_;
  std::shared_ptr<hv::TextField> titleField_;
  std::shared_ptr<hv::TextField> progressField_;
};
