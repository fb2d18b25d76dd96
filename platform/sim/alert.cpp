#include "hv/alert.h"

#include "hv/desktop_backend.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"

namespace hv {

// Scripted answers come first on every backend (so a test can answer a real dialog); a
// real desktop shows the alert when none is queued.
long Alert::answer(bool sheet) {
  if (buttons_.empty()) buttons_.push_back("OK");
  ShownAlert shown;
  shown.messageText = messageText;
  shown.informativeText = informativeText;
  shown.buttons = buttons_;
  shown.style = alertStyle;
  shown.windowLevel = windowLevel;
  shown.sheet = sheet;
  shown.hasTextField = hasTextField;
  shown.text = textField_;
  SimDesktop& desktop = SimDesktop::shared();
  if (desktop.pendingAlertAnswerCount() == 0) {
    std::string typed = textField_;
    if (auto pressed = DesktopBackend::current().runAlert(*this, &typed)) {
      AlertAnswer answer = AlertAnswer::buttonAt(*pressed);
      answer.text = typed;
      desktop.enqueueAlertAnswer(std::move(answer));
    }
  }
  std::string text;
  size_t index = desktop.answerAlert(std::move(shown), &text);
  if (hasTextField) textField_ = std::move(text);
  return kAlertFirstButtonReturn + static_cast<long>(index);
}

long Alert::runModal() { return answer(false); }

void Alert::beginSheetModalForWindow(const std::shared_ptr<Window>&, std::function<void(long)> handler) {
  long response = answer(true);
  if (!handler) return;
  RunLoop::main().post([handler = std::move(handler), response] { handler(response); });
}

}  // namespace hv
