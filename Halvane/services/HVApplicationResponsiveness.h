// The watch on the launched external application: every 2 seconds it asks whether the
// application still answers; once it has greeted the channel and then stays silent for
// the configured time (or the channel's Command+Enter retries ran out), a small floating
// window offers to restart it, with a Cancel button that counts down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/desktop_services.h"
#include "hv/geometry.h"

namespace hv {
class Button;
class TextField;
class Timer;
class Window;
}  // namespace hv
class HVCommandChannel;

// What the restart window shows and where, and its countdown; no window involved.
class HVRestartWindowModel {
 public:
  static constexpr double kContentWidth = 520;
  static constexpr double kInitialContentHeight = 250;
  static constexpr double kFontSize = 14;
  static constexpr int kWindowLevel = 102;
  static constexpr const char* kDefaultTitle = "Application Busy";
  static constexpr const char* kDefaultRestartTitle = "Restart";
  static constexpr const char* kDefaultMessage =
      "The exam driver cannot communicate with %ApplicationName%.  Click Restart Application to pause the exam "
      "timer and restart the application now. If you restart the application, your work on this task might not be "
      "saved, and you will need to complete it again. You will not lose your work on other tasks you have "
      "completed. Click Cancel if you want to continue to wait for communication to be reestablished. Clicking "
      "Cancel does not pause the exam timer.";

  struct Layout {
    hv::Size content;
    hv::Rect label;
    hv::Rect restartButton;
    hv::Rect cancelButton;
  };

  // The catalogue's texts (or the defaults) with the application name put in.
  static HVRestartWindowModel fromCatalogue(const std::string& applicationName);
  // The height the message takes at the label's width, in whole points.
  static double messageHeight(const std::string& message, double width);
  Layout layout() const;

  std::string title;
  std::string message;
  std::string restartTitle;
  int32_t secondsRemaining = 0;

  // Starts the countdown from the settings' value (RestartPanelCloseTimeInSeconds).
  void resetCountdown(int32_t seconds) { secondsRemaining = seconds; }
  // Whether the countdown closes the window at all (a start of 0 or less never does).
  bool countsDown() const { return countdownStart_ > 0; }
  void startCountdown(int32_t seconds) {
    countdownStart_ = seconds;
    secondsRemaining = seconds;
  }
  // One second passed; true when the window is to close now.
  bool tick();
  std::string cancelTitle() const;

 private:
  int32_t countdownStart_ = 0;
};

class HVApplicationResponsiveness {
 public:
  static constexpr double kCheckInterval = 2.0;

  // What the watch asks of the program around it; empty members take the defaults.
  struct Host {
    // Whether the exit sequence has begun (the shared page object's by default).
    std::function<bool()> closeBrowserCalled;
    // The Restart button's restart of the application (the application family's).
    std::function<void()> restartApplication;
  };

  // Reads the channel's greeting and commit state; the Restart button marks it.
  explicit HVApplicationResponsiveness(HVCommandChannel& channel);
  void setHost(Host host);
  // Stops the watch and forgets the window (tests).
  void reset();

  void startAppResponsivenessMonitoring(const hv::RunningApplication& app);
  // NO when the application has ended; otherwise whether its accessibility role can be read.
  static bool isAppResponding(const hv::RunningApplication& app);
  void checkAppResponsiveness();

  void showRestartButton();
  void hideRestartButton();
  void buttonClicked();

  bool isMonitoring() const { return timer_ != nullptr; }
  bool restartWindowShown() const { return shown_; }
  int32_t nonRespondingSeconds() const { return nonRespondingSeconds_; }
  const HVRestartWindowModel& model() const { return model_; }
  std::shared_ptr<hv::Window> restartWindow() const { return window_; }

 private:
  void createRestartWindow();
  void refreshWindow();
  void updateRestartWindowCountdown();
  void updateTimer();
  void stopCountdown();
  static int32_t limitSeconds();
  static int32_t countdownSeconds();

  HVCommandChannel* channel_;
  Host host_;
  std::optional<hv::RunningApplication> monitoredApp_;
  std::shared_ptr<hv::Timer> timer_;
  std::shared_ptr<hv::Timer> countdownTimer_;
  int32_t nonRespondingSeconds_ = 0;
  bool shown_ = false;
  HVRestartWindowModel model_;
  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::TextField> messageLabel_;
  std::shared_ptr<hv::Button> restartButton_;
  std::shared_ptr<hv::Button> cancelButton_;
};
