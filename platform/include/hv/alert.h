// Modal alerts, shown and answered by the installed desktop backend (hv/desktop_backend.h):
// a person answers a real desktop's dialog; the simulated desktop answers from its queue of
// scripted answers (the first button when the queue is empty) and records the alert.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hv/window.h"

namespace hv {

class PageDialogScope;

enum class AlertStyle { Warning, Informational, Critical };

// Answers of runModal(): the first button is 1000, the second 1001, ...
inline constexpr long kAlertFirstButtonReturn = 1000;
inline constexpr long kAlertSecondButtonReturn = 1001;
inline constexpr long kAlertThirdButtonReturn = 1002;

class Alert {
 public:
  std::string messageText;
  std::string informativeText;
  AlertStyle alertStyle = AlertStyle::Warning;
  // The level the alert's window is raised to when it becomes key (0: the modal default).
  int windowLevel = 0;
  // With a text field, typed text comes back in textFieldValue().
  bool hasTextField = false;
  // A web page's own dialog (hv/page_dialog.h): withdrawn with its page's web process, and
  // not shown while the program quits.
  bool pageDialog = false;

  void addButton(std::string title) { buttons_.push_back(std::move(title)); }
  // The button titles; an alert shown without buttons gets one "OK" button.
  const std::vector<std::string>& buttons() const { return buttons_; }

  void setTextFieldValue(std::string text) { textField_ = std::move(text); }
  const std::string& textFieldValue() const { return textField_; }

  // Shows the alert and answers the button pressed (kAlertFirstButtonReturn + index).
  long runModal();
  // Shows the alert as a sheet on a window; the handler runs later on the main run loop.
  void beginSheetModalForWindow(const std::shared_ptr<Window>& window, std::function<void(long response)> handler);

  // The answer of an alert closed without a button (Escape, its close box): its "Cancel"
  // button, or its first when it has none (the index into buttons()).
  size_t cancelButtonIndex() const;
  // For desktops: how to close the alert being shown at once, as Escape closes it (kept while
  // a page's dialog shows, which may be withdrawn).
  void setClose(std::function<void()> close) const;

 private:
  long answer(bool sheet);
  std::vector<std::string> buttons_;
  std::string textField_;
  PageDialogScope* pageDialog_ = nullptr;  // while it is answered
};

}  // namespace hv
