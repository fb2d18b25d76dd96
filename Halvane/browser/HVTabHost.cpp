#include "browser/HVTabHost.h"

void HVTabHost::startTabUI(const hv::Dictionary& options) {
  // A layout still up is ended first: its views and keys belong to the old controller.
  if (controller_ && controller_->isStarted()) controller_->endTabUI();
  controller_ = makeController_();
  if (controller_) controller_->startTabUI(options);
}

hv::Dictionary HVTabHost::addTab(const hv::Dictionary& request, HVTabPageObject* requestingTab) {
  return controller_ ? controller_->addTab(request, requestingTab) : hv::Dictionary{};
}

void HVTabHost::closeTab(const std::string& tabID) {
  if (controller_) controller_->closeTab(tabID);
}

hv::Array HVTabHost::getTabs() const { return controller_ ? controller_->getTabs() : hv::Array{}; }

void HVTabHost::endTabUI() {
  if (controller_) controller_->endTabUI();
}
