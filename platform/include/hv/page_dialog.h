// The dialogs a web page asks for (alert, confirm, prompt, the question before it is left),
// which the web view's delegate shows as alerts. Such a dialog is the page's own: it ends with
// the page's web process (nobody is left to hear the answer, and the page loads again under
// it), and none shows while the program is quitting (a page that asks again at once would
// cover the quit's own question and take its keys). Either way it gets its cancel answer.
#pragma once

#include <functional>

namespace hv {

// Held by a web view while its delegate answers one of its page's dialogs: the first page
// dialog alert (Alert::pageDialog) shown meanwhile is that dialog.
class PageDialogScope {
 public:
  explicit PageDialogScope(const void* view);
  ~PageDialogScope();
  PageDialogScope(const PageDialogScope&) = delete;
  PageDialogScope& operator=(const PageDialogScope&) = delete;

  // The web process of `view` ended: its dialogs close at once, and one it asked for that is
  // not shown yet never shows.
  static void withdrawAll(const void* view);

  // For the alert about to be shown: the innermost scope while it has no alert yet, or nullptr.
  static PageDialogScope* claim();
  bool withdrawn() const { return withdrawn_; }
  // How the desktop closes the alert it shows for this scope (empty once it is closed).
  void setClose(std::function<void()> close) { close_ = std::move(close); }

 private:
  const void* view_;
  bool claimed_ = false;
  bool withdrawn_ = false;
  std::function<void()> close_;
};

// While one lives (the program quits), no page dialog shows.
class PageDialogsWithheld {
 public:
  PageDialogsWithheld();
  ~PageDialogsWithheld();
  PageDialogsWithheld(const PageDialogsWithheld&) = delete;
  PageDialogsWithheld& operator=(const PageDialogsWithheld&) = delete;
  static bool active();
};

}  // namespace hv
