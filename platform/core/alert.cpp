#include "hv/alert.h"

#include "hv/desktop_backend.h"
#include "hv/run_loop.h"

namespace hv {

// The installed desktop shows the alert and answers it: a person on a real desktop, the
// scripted answers on the simulated one.
long Alert::answer(bool sheet) {
  if (buttons_.empty()) buttons_.push_back("OK");
  std::string typed = textField_;
  size_t index = DesktopBackend::current().runAlert(*this, sheet, &typed);
  if (index >= buttons_.size()) index = 0;
  if (hasTextField) textField_ = std::move(typed);
  return kAlertFirstButtonReturn + static_cast<long>(index);
}

long Alert::runModal() { return answer(false); }

void Alert::beginSheetModalForWindow(const std::shared_ptr<Window>&, std::function<void(long)> handler) {
  long response = answer(true);
  if (!handler) return;
  RunLoop::main().post([handler = std::move(handler), response] { handler(response); });
}

}  // namespace hv
