/*
 * Holds the restart window's texts, layout and countdown in a model with no window, and watches
 * the launched application with a 2-second repeating timer. Each tick skips during the exit
 * sequence, then either takes the channel's commit path or adds 2 seconds of silence. When a limit
 * from the settings is reached, it shows the restart window. The window is built once, on first
 * need, and then hidden and shown again. While it is visible, a 1-second timer counts the Cancel
 * title down and hides the window at zero. The Restart button marks the channel and calls the
 * host's restart.
 */
#include "services/HVApplicationResponsiveness.h"

#include <fmt/format.h>

#include <cmath>
#include <sstream>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/accessibility.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/view.h"
#include "hv/window.h"
#include "services/HVCommandChannel.h"
#include "services/HVServicePage.h"

namespace {

hv::Rect mainScreenFrame() {
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  // With no screens, a 1440 by 900 frame at the origin is used.
  return screens.empty() ? hv::Rect{0, 0, 1440, 900} : screens.front().frame;
}

}  // namespace

// ---- the model ----------------------------------------------------------------------

HVRestartWindowModel HVRestartWindowModel::fromCatalogue(const std::string& applicationName) {
  const HVDisplayableTextMessages& catalogue = HVDisplayableTextMessages::sharedTextMessages();
  HVRestartWindowModel model;
  model.title = catalogue.messageForKey("ApplicationBusyTitle").value_or(kDefaultTitle);
  // A missing catalogue entry falls back to the default text, and every "%ApplicationName%" in it
  // is replaced.
  model.message = hv::replacingOccurrences(catalogue.messageForKey("ApplicationBusyMessage").value_or(kDefaultMessage),
                                           "%ApplicationName%", applicationName);
  model.restartTitle = catalogue.messageForKey("RestartButtonName").value_or(kDefaultRestartTitle);
  return model;
}

double HVRestartWindowModel::messageHeight(const std::string& message, double width) {
  // Word wrapping at an average glyph width of the 14-point system font, 17 points a line.
  const double glyphWidth = kFontSize * 0.5;
  // The glyph width is 7 and the line height is ceil(16.8) = 17.
  const double lineHeight = std::ceil(kFontSize * 1.2);
  // For the 480-point label this gives 480 / 7, about 68.6, so 68 characters a line. The max keeps
  // at least one character a line when the width is under 7 or negative.
  const size_t perLine = std::max<size_t>(1, static_cast<size_t>(width / glyphWidth));
  std::istringstream words(message);
  std::string word;
  size_t lines = 1, used = 0;
  while (words >> word) {
    // Wrapping is greedy: a word joins the line when the line plus one space plus the word fits. A
    // word longer than a whole line takes a line of its own. For example, at 3 characters a line,
    // "aaa bbb" takes 2 lines, 34 points. An empty message still counts one line, 17 points.
    const size_t need = used == 0 ? word.size() : used + 1 + word.size();
    if (need > perLine && used > 0) {
      ++lines;
      used = word.size();
    } else {
      used = need;
    }
  }
  return std::ceil(lines * lineHeight);
}

HVRestartWindowModel::Layout HVRestartWindowModel::layout() const {
  const double w = kContentWidth;
  const double h = messageHeight(message, w - 40);
  Layout layout;
  // The content is the label's height plus 110: buttons at 30 with height 50, a 10-point gap, the
  // label at 90, and a 20-point margin above it.
  layout.content = {w, h + 110};
  layout.label = {20, 90, w - 40, h};
  // The two 160-point buttons with a 40-point gap span 360 points, centred in 520: restart at 80,
  // cancel at 280.
  layout.restartButton = {(w - 360) / 2, 30, 160, 50};
  layout.cancelButton = {(w - 360) / 2 + 200, 30, 160, 50};
  return layout;
}

// Without a countdown it always returns false. From a start of 3, the ticks go 3→2, 2→1 and 1→0,
// and only the third returns true.
bool HVRestartWindowModel::tick() {
  if (!countsDown()) return false;
  const bool last = secondsRemaining == 1;
  --secondsRemaining;
  return last;
}

std::string HVRestartWindowModel::cancelTitle() const {
  if (!countsDown()) return "Cancel";
  // Gives a title such as "Cancel (5)".
  return fmt::format("{} ({})", "Cancel", secondsRemaining);
}

// ---- the watch ----------------------------------------------------------------------

HVApplicationResponsiveness::HVApplicationResponsiveness(HVCommandChannel& channel) : channel_(&channel) {}

void HVApplicationResponsiveness::setHost(Host host) { host_ = std::move(host); }

// Moves the host out and back because assigning a fresh object replaces every member, the host
// included. The timers are invalidated first so none fires into the new state.
void HVApplicationResponsiveness::reset() {
  if (timer_) timer_->invalidate();
  stopCountdown();
  if (window_) window_->close();
  Host host = std::move(host_);
  *this = HVApplicationResponsiveness(*channel_);
  host_ = std::move(host);
}

// Both limits are read from the settings on every call, so a changed setting applies at the next
// tick or showing.
int32_t HVApplicationResponsiveness::limitSeconds() { return HVSettings::settings().AppNotRespondingTimeout(); }
int32_t HVApplicationResponsiveness::countdownSeconds() { return HVSettings::settings().CancelButtonTimeout(); }

void HVApplicationResponsiveness::startAppResponsivenessMonitoring(const hv::RunningApplication& app) {
  monitoredApp_ = app;
  // Starting again replaces the earlier timer and zeroes the silence count.
  if (timer_) timer_->invalidate();
  timer_ = hv::RunLoop::main().scheduleTimer(kCheckInterval, true, [this](hv::Timer&) { checkAppResponsiveness(); });
  nonRespondingSeconds_ = 0;
  HVLOG_INFO("Started responsiveness monitoring for {}", app.name);
}

bool HVApplicationResponsiveness::isAppResponding(const hv::RunningApplication& app) {
  // A pid of 0 or less, or an ended process, is not responding. Otherwise, responding means the
  // accessibility role can be read.
  if (app.pid <= 0 || hv::Workspace::shared().isTerminated(app.pid)) return false;
  return hv::Accessibility::shared().applicationRole(app.pid).has_value();
}

void HVApplicationResponsiveness::checkAppResponsiveness() {
  bool closing = false;
  // The host's callback takes precedence over the page; with neither, the exit sequence counts as
  // not begun.
  if (host_.closeBrowserCalled)
    closing = host_.closeBrowserCalled();
  else if (auto page = HVServicePage::current())
    closing = !page->closeBrowserCodes().empty();
  // Nothing is checked during the exit sequence or before monitoring has started.
  if (closing || !monitoredApp_) return;
  const int32_t limit = limitSeconds();
  const bool responding = isAppResponding(*monitoredApp_);
  HVCommandChannel& channel = *channel_;
  const std::string& name = monitoredApp_->name;

  // Once hello and commitInit are both set and the window is hidden, this path replaces the normal
  // check. The first time it shows the window at once. Later it adds 2 seconds a tick, responding
  // or not; with a 30-second limit, the window is shown again after 15 ticks.
  if (!shown_ && channel.helloReceived() && channel.commitInit()) {
    if (!channel.commitInitImmediateShown()) {
      showRestartButton();
      channel.setCommitInitImmediateShown(true);
      nonRespondingSeconds_ = 0;
      HVLOG_DEBUG("Application {} has exceeded commitInit limit (50 times) - showing restart button immediately", name);
    } else {
      nonRespondingSeconds_ += 2;
      if (nonRespondingSeconds_ >= limit) {
        showRestartButton();
        nonRespondingSeconds_ = 0;
        HVLOG_DEBUG("Application {} commitInit - showing restart button again after timeout", name);
      }
    }
    return;
  }
  // Silence is counted only while the window is hidden. A responding tick neither adds to the
  // count nor resets it.
  if (!shown_ && !responding) nonRespondingSeconds_ += 2;
  // For example, with a limit of 10 and hello received, five silent ticks reach 10 and show the
  // window, which zeroes the count.
  if (!responding && channel.helloReceived() && nonRespondingSeconds_ >= limit) {
    showRestartButton();
    nonRespondingSeconds_ = 0;
    HVLOG_DEBUG("Application {} has exceeded non-responding timeout", name);
  }
}

// ---- the window ---------------------------------------------------------------------

void HVApplicationResponsiveness::createRestartWindow() {
  // With no monitored application, the name is put in empty.
  const std::string name = monitoredApp_ ? monitoredApp_->name : std::string();
  model_ = HVRestartWindowModel::fromCatalogue(name);
  const HVRestartWindowModel::Layout layout = model_.layout();
  const hv::Rect screen = mainScreenFrame();
  // Centred on the first screen's frame.
  const hv::Rect frame{screen.x + (screen.width - layout.content.width) / 2,
                       screen.y + (screen.height - layout.content.height) / 2, layout.content.width,
                       layout.content.height};
  window_ = hv::Window::create(model_.title, frame);
  window_->setStyleMask(hv::WindowStyle::Titled);  // not closable, miniaturisable or resizable
  window_->setLevel(HVRestartWindowModel::kWindowLevel);
  auto content = std::make_shared<hv::View>(hv::Rect{0, 0, layout.content.width, layout.content.height});
  window_->setContentView(content);

  messageLabel_ = std::make_shared<hv::TextField>(layout.label);
  messageLabel_->setBordered(false);
  messageLabel_->setDrawsBackground(false);
  messageLabel_->setEditable(false);
  messageLabel_->setSelectable(false);
  messageLabel_->setAlignment(hv::TextAlignment::Center);
  messageLabel_->setWraps(true);
  messageLabel_->setFontSize(HVRestartWindowModel::kFontSize);
  content->addSubview(messageLabel_);

  // The buttons' bezel colours fill them; their titles are white on them.
  restartButton_ = std::make_shared<hv::Button>(layout.restartButton, model_.restartTitle);
  restartButton_->setBackgroundColor(hv::Color::rgba(0.0, 0.471, 0.831, 1.0));
  // Both actions capture this, and the window lives in this object.
  restartButton_->setAction([this] { buttonClicked(); });
  content->addSubview(restartButton_);

  cancelButton_ = std::make_shared<hv::Button>(layout.cancelButton);
  cancelButton_->setBackgroundColor(hv::Color::rgba(0.5, 0.5, 0.5, 1.0));
  // Cancel only hides the window; the watch goes on counting.
  cancelButton_->setAction([this] { hideRestartButton(); });
  content->addSubview(cancelButton_);
  for (const auto& button : {restartButton_, cancelButton_}) {
    button->setTextColor(hv::Color::white());
    button->setAlignment(hv::TextAlignment::Center);
    button->setFontSize(HVRestartWindowModel::kFontSize);
  }
  // Fills in the message and the Cancel title the model holds.
  refreshWindow();
}

void HVApplicationResponsiveness::refreshWindow() {
  if (messageLabel_) messageLabel_->setStringValue(model_.message);
  if (cancelButton_) cancelButton_->setStringValue(model_.cancelTitle());
}

void HVApplicationResponsiveness::showRestartButton() {
  // shown_ is set before the visibility check, so an already visible window still stops the
  // counting.
  shown_ = true;
  if (!window_) createRestartWindow();
  // A window that is already visible keeps its running countdown instead of starting it again.
  if (window_->isVisible()) return;
  updateRestartWindowCountdown();
  window_->makeKeyAndOrderFront();
}

void HVApplicationResponsiveness::updateRestartWindowCountdown() {
  // Each showing restarts the countdown from the settings' current value.
  model_.startCountdown(countdownSeconds());
  refreshWindow();
  // A start of 0 or less never closes the window by itself: no countdown runs.
  if (!countdownTimer_ && model_.countsDown())
    countdownTimer_ = hv::RunLoop::main().scheduleTimer(1.0, true, [this](hv::Timer&) { updateTimer(); });
}

void HVApplicationResponsiveness::updateTimer() {
  // On the last second the window hides, which also stops this timer.
  if (model_.tick()) {
    hideRestartButton();
    return;
  }
  refreshWindow();
}

void HVApplicationResponsiveness::stopCountdown() {
  if (countdownTimer_) countdownTimer_->invalidate();
  countdownTimer_.reset();
  // A later refresh then shows no remaining seconds.
  model_.secondsRemaining = 0;
}

void HVApplicationResponsiveness::hideRestartButton() {
  shown_ = false;
  stopCountdown();
  // The window is hidden, not closed, so the next showing reuses it.
  if (window_ && window_->isVisible()) window_->orderOut();
}

void HVApplicationResponsiveness::buttonClicked() {
  HVLOG_INFO("Button was clicked! Restarting application...");
  HVCommandChannel& channel = *channel_;
  // The order matters. The channel is marked so later launches count as restarts, commitInit is
  // cleared so the commit path does not show the window again, and the window is hidden before the
  // host restarts. With no host restart set, nothing is restarted.
  channel.setRestartByButton();
  channel.clearCommitInit();
  hideRestartButton();
  if (host_.restartApplication) host_.restartApplication();
}
