// A window's side of the page's tab calls: one tab controller per startTabUI, kept until the
// next start, with the other calls passed to it. Each engine's window controller owns one
// and answers the page window's tab methods with it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/HVTabViewController.h"
#include "hv/value.h"

class HVTabHost {
 public:
  using Factory = std::function<std::shared_ptr<HVTabViewController>()>;
  explicit HVTabHost(Factory makeController) : makeController_(std::move(makeController)) {}

  void startTabUI(const hv::Dictionary& options);
  hv::Dictionary addTab(const hv::Dictionary& request, HVTabPageObject* requestingTab);
  void closeTab(const std::string& tabID);
  hv::Array getTabs() const;
  void endTabUI();
  const std::shared_ptr<HVTabViewController>& controller() const { return controller_; }

 private:
  Factory makeController_;
  std::shared_ptr<HVTabViewController> controller_;
};
