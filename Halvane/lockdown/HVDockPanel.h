// The floating dock panel: a small window of the permitted applications' buttons with a
// dot under the active one, a drag handle, the battery with its charge and the network
// icon with its tooltip. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "hv/devices.h"
#include "hv/view.h"
#include "hv/window.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVDockPanelModel.h"

class HVDockPanel : public DockManager {
 public:
  HVDockPanel();
  ~HVDockPanel() override;

  void SystemPanel() override;
  void taskSwitcher() override;
  void removeAppFromDock(int32_t pid) override;
  void updateDotViewForActivatedApp(const hv::RunningApplication& app);
  void applicationDidLaunch(const hv::RunningApplication& app);
  // The browser left the front: the panel stops hearing the workspace's notifications.
  void applicationDidResignActive();
  // Back in front: it hears them again and rebuilds the list from what runs now.
  void applicationDidBecomeActive();
  void appButtonClicked(hv::Button& button);
  // A pan of the drag handle: moves the panel by the pointer's way since the drag began.
  void handleDrag(hv::DragPhase phase, hv::Point locationInWindow);

  void setupBatteryIcon();
  std::optional<hv::Value> registerBatteryNotifications() override;
  void updateBatteryStatus();
  // The power payload; with `deliver` false it also goes to the page's power callbacks.
  hv::Value batteryStatus(bool forPageRegistration);

  void setupNetworkIcon();
  void updateNetworkIcon() override;
  void updateNetworkTooltip();

  // Where the panel reads the network facts (the shared NetworkInfo's by default).
  static void setNetworkFactsSource(std::function<HVDockPanelModel::NetworkFacts()> source);
  // Forgets the once-per-process power registration (tests).
  static void resetProcessStateForTesting();

  // ---- what tests and the backend look at
  const std::shared_ptr<hv::Window>& window() const { return dockWindow_; }
  const HVDockPanelModel::Layout& layout() const { return layout_; }
  const HVDockPanelModel::Battery& battery() const { return battery_; }
  HVDockPanelModel::NetworkImage networkImageShown() const { return networkShown_; }
  std::string networkTooltip() const { return networkTooltip_; }
  // Process identifier of the button whose dot shows, if any.
  std::optional<int32_t> dotShownFor() const;
  std::shared_ptr<hv::TextField> batteryPercentageLabel() const { return batteryPercentageLabel_; }
  std::shared_ptr<hv::View> batteryLevelView() const { return batteryLevelView_; }
  std::shared_ptr<hv::View> chargingImageView() const { return chargingImageView_; }
  std::shared_ptr<hv::Button> buttonFor(int32_t pid) const;
  std::shared_ptr<hv::DragHandle> dragHandle() const { return dragHandle_; }
  std::shared_ptr<hv::View> networkIconView() const { return networkIconView_; }
  // The application list (nullptr in the compact panel).
  std::shared_ptr<hv::ScrollView> listScrollView() const { return listScrollView_; }
  bool observingWorkspace() const { return !workspaceObservers_.empty(); }

 protected:
  // The settings and the workspace as the list needs them.
  virtual HVDockPanelModel::Inputs readInputs();

 private:
  struct AppButton {
    hv::RunningApplication app;
    std::shared_ptr<hv::Button> button;
    std::shared_ptr<hv::View> dot;
    size_t row = 0;
  };
  void setupFourArrowsButton();
  void setupVerticalStackViewWithApps(const std::vector<hv::RunningApplication>& apps, double width);
  AppButton createAppButtonForApp(const hv::RunningApplication& app, hv::Rect frame);
  void observeNotifications();
  void stopObservingWorkspace();
  void observeActivation();
  void networkStatusChanged();
  void updateNetworkTooltip(const HVDockPanelModel::NetworkFacts& facts);
  void drawBattery();
  std::string imagePath(const char* name) const;

  std::shared_ptr<hv::Window> dockWindow_;
  hv::Point initialLocation_;
  hv::NotificationCenter* workspaceCenter_ = nullptr;  // the workspace's, while observed
  std::vector<uint64_t> workspaceObservers_;
  std::vector<uint64_t> networkObservers_;
  std::vector<uint64_t> activationObservers_;
  std::shared_ptr<hv::ScrollView> listScrollView_;
  // The first build's list is scrolled to its top by a task queued on the loop; until it
  // has run, rebuilds keep no scroll position of their own.
  struct InitialScroll {
    std::weak_ptr<hv::ScrollView> list;  // the current list
    bool pending = false;
    bool done = false;  // hasScrolledInitially
  };
  std::shared_ptr<InitialScroll> initialScroll_ = std::make_shared<InitialScroll>();
  std::shared_ptr<hv::DragHandle> dragHandle_;
  std::optional<hv::RunningApplication> activeApp_;
  std::map<int32_t, AppButton> appButtons_;
  HVDockPanelModel::Layout layout_;
  HVDockPanelModel::Battery battery_;
  HVDockPanelModel::NetworkImage networkShown_ = HVDockPanelModel::NetworkImage::None;
  std::string networkTooltip_;

  std::shared_ptr<hv::View> batteryLevelView_;
  std::shared_ptr<hv::View> chargingImageView_;
  std::shared_ptr<hv::TextField> batteryPercentageLabel_;
  std::shared_ptr<hv::View> networkIconView_;
  std::map<HVDockPanelModel::NetworkImage, std::shared_ptr<hv::View>> networkImages_;
};
