// What the page's controls ask of the main window, and what the pop-ups its pages open take
// from it.
#include "browser/HVBrowserWKWindowController.h"
#include "scripting/HVPageVocabulary.h"

HVSecondaryWindowContext HVBrowserWKWindowController::secondaryWindowContext() {
  std::weak_ptr<HVBrowserWKWindowController> weak = self();
  HVSecondaryWindowContext context = popupContext();
  context.isTrustedHost = [weak](const std::string& host) {
    auto controller = weak.lock();
    return controller && controller->trustedHosts_.count(host) > 0;
  };
  context.pageObject = [weak]() -> std::shared_ptr<HVJavaScriptAccessible> {
    auto controller = weak.lock();
    if (!controller || !controller->pageAttachment_) return nullptr;
    return controller->pageAttachment_->page();
  };
  context.opener = std::static_pointer_cast<hv::WKUIDelegate>(self());
  return context;
}

void HVBrowserWKWindowController::setDomainsToWhitelist(const std::vector<std::string>& names) {
  domainManager_.setDomainsToWhitelist(names);
}
