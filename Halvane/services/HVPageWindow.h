// What the page object asks of the current browser window. The window controllers of the
// browser layer implement it and register themselves through
// HVServicePage::setBrowserWindowController.
#pragma once

#include <string>
#include <vector>

#include "hv/value.h"

// The per-tab script object, as the page interface sees it (it only passes it on).
class HVTabPageObject {
 public:
  virtual ~HVTabPageObject() = default;
};

class HVPageWindow {
 public:
  virtual ~HVPageWindow() = default;
  // Closes the secondary windows, shows the loading page and loads the home URL.
  virtual void loadDefaultURL() = 0;
  // Closes the secondary windows and loads the settings' alternate home page.
  virtual void loadAlternateURL() = 0;
  // Shows the loading page in place of the test (before a message that ends the run).
  virtual void loadLoadingPage() {}

  // The tab layout beside the page; a window without one does nothing and answers empty.
  virtual void startTabUI(const hv::Dictionary& options) {}
  // The new or reused tab's record, or {"Error": reason}.
  virtual hv::Dictionary addTab(const hv::Dictionary& request, HVTabPageObject* requestingTab) { return {}; }
  virtual void closeTab(const std::string& tabID) {}
  virtual hv::Array getTabs() { return {}; }
  virtual void endTabUI() {}

  // Loads the address once in a web view that is never shown (later calls only log).
  virtual void startHiddenURL(const std::string& address) {}
  // Orders the browser window and the cover behind it out, and back to the front (around the
  // exam's data-file download).
  virtual void hideBrowserWindow() = 0;
  virtual void showBrowserWindow() = 0;

  // Closes the pop-up windows the window's pages opened.
  virtual void closeAllSecondaryBrowserWindows() {}
  // Replaces the URL filter's allow list.
  virtual void setDomainsToWhitelist(const std::vector<std::string>& names) {}
};
