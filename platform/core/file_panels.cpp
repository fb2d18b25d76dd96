/*
 * Holds the process-wide open panel and document opener as atomic pointers: until install() stores
 * another object, the panel always answers nullopt and the opener always refuses.
 */
#include "hv/file_panels.h"

#include <atomic>

namespace hv {
namespace {

class CancellingPanel final : public OpenPanel {
 public:
  std::optional<std::string> chooseFolder() override { return std::nullopt; }
};

class RefusingOpener final : public DefaultApplications {
 public:
  bool openDocument(const std::string&) override { return false; }
};

CancellingPanel cancellingPanel;
RefusingOpener refusingOpener;
// Only the address is stored, so an installed object must outlive every later shared() call.
std::atomic<OpenPanel*> installedPanel{&cancellingPanel};
std::atomic<DefaultApplications*> installedOpener{&refusingOpener};

}  // namespace

OpenPanel& OpenPanel::shared() { return *installedPanel.load(); }
void OpenPanel::install(OpenPanel& panel) { installedPanel.store(&panel); }
DefaultApplications& DefaultApplications::shared() { return *installedOpener.load(); }
void DefaultApplications::install(DefaultApplications& opener) { installedOpener.store(&opener); }

}  // namespace hv
