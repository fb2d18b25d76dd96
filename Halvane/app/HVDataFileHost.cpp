#include "app/HVDataFileHost.h"

#include <memory>

#include "browser/Progress.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageWindow.h"

HVDataFileService::Host HVDataFileServiceHost() {
  HVDataFileService::Host host;
  host.makeProgress = [] { return std::make_shared<Progress>(); };
  // The window current when the download starts or ends (none before the first one opens).
  host.hideBrowserWindow = [] {
    if (std::shared_ptr<HVPageWindow> window = HVJavaScriptAccessible::browserWindowController())
      window->hideBrowserWindow();
  };
  host.showBrowserWindow = [] {
    if (std::shared_ptr<HVPageWindow> window = HVJavaScriptAccessible::browserWindowController())
      window->showBrowserWindow();
  };
  return host;
}
