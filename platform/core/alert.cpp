#include "hv/alert.h"

#include <algorithm>
#include <utility>

#include "hv/desktop_backend.h"
#include "hv/page_dialog.h"
#include "hv/run_loop.h"

namespace hv {

// The installed desktop shows the alert and answers it: a person on a real desktop, the
// scripted answers on the simulated one. A page's dialog that is withdrawn or withheld gets
// the answer of a closed one without showing.
long Alert::answer(bool sheet) {
  if (buttons_.empty()) buttons_.push_back("OK");
  PageDialogScope* page = pageDialog ? PageDialogScope::claim() : nullptr;
  if (pageDialog && ((page && page->withdrawn()) || PageDialogsWithheld::active()))
    return kAlertFirstButtonReturn + static_cast<long>(cancelButtonIndex());
  struct Showing {
    Alert& alert;
    ~Showing() {
      if (alert.pageDialog_) alert.pageDialog_->setClose(nullptr);
      alert.pageDialog_ = nullptr;
    }
  } showing{*this};
  pageDialog_ = page;
  std::string typed = textField_;
  size_t index = DesktopBackend::current().runAlert(*this, sheet, &typed);
  if (index >= buttons_.size()) index = 0;
  if (hasTextField) textField_ = std::move(typed);
  return kAlertFirstButtonReturn + static_cast<long>(index);
}

size_t Alert::cancelButtonIndex() const {
  auto cancel = std::find(buttons_.begin(), buttons_.end(), "Cancel");
  return cancel != buttons_.end() ? static_cast<size_t>(cancel - buttons_.begin()) : 0;
}

void Alert::setClose(std::function<void()> close) const {
  if (pageDialog_) pageDialog_->setClose(std::move(close));
}

long Alert::runModal() { return answer(false); }

void Alert::beginSheetModalForWindow(const std::shared_ptr<Window>&, std::function<void(long)> handler) {
  long response = answer(true);
  if (!handler) return;
  RunLoop::main().post([handler = std::move(handler), response] { handler(response); });
}

}  // namespace hv
