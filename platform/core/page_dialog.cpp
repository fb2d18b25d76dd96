#include "hv/page_dialog.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "hv/main_thread.h"

namespace hv {
namespace {

// Innermost last: a dialog's loop may run another view's dialog.
std::vector<PageDialogScope*>& scopes() {
  static std::vector<PageDialogScope*> all;
  return all;
}

int g_withheld = 0;

}  // namespace

PageDialogScope::PageDialogScope(const void* view) : view_(view) {
  HV_ASSERT_MAIN_THREAD("a page dialog");
  scopes().push_back(this);
}

PageDialogScope::~PageDialogScope() { std::erase(scopes(), this); }

void PageDialogScope::withdrawAll(const void* view) {
  // Closing one only answers it: its loop ends, and its scope with it, after this.
  for (PageDialogScope* scope : scopes()) {
    if (scope->view_ != view) continue;
    scope->withdrawn_ = true;
    if (std::function<void()> close = std::exchange(scope->close_, nullptr)) close();
  }
}

PageDialogScope* PageDialogScope::claim() {
  if (scopes().empty() || scopes().back()->claimed_) return nullptr;
  scopes().back()->claimed_ = true;
  return scopes().back();
}

PageDialogsWithheld::PageDialogsWithheld() { ++g_withheld; }

PageDialogsWithheld::~PageDialogsWithheld() { --g_withheld; }

bool PageDialogsWithheld::active() { return g_withheld > 0; }

}  // namespace hv
