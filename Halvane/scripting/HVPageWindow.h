// What the page object asks of the current browser window. The window controllers of the
// browser layer implement it and register themselves through
// HVJavaScriptAccessible::setBrowserWindowController.
#pragma once

class HVPageWindow {
 public:
  virtual ~HVPageWindow() = default;
  // Closes the secondary windows, shows the loading page and loads the home URL.
  virtual void loadDefaultURL() = 0;
  // Closes the secondary windows and loads the settings' alternate home page.
  virtual void loadAlternateURL() = 0;
};
