/*
 * Implements the floating panel that lists permitted applications. SystemPanel makes the window,
 * builds it through taskSwitcher and starts observing workspace and activation notifications.
 * taskSwitcher rebuilds the panel from scratch on each launch or quit, feeding a
 * settings-and-workspace snapshot to HVDockPanelModel and laying out app buttons, the drag handle,
 * the battery gauge and the network icon. A process-wide Sources record, guarded by a mutex, holds
 * an optional network-facts override and the single power observer token. The power and network
 * callbacks reach the panel through DockManager::sharedInstance rather than through this.
 */
#include "lockdown/HVDockPanel.h"

#include <mutex>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/dispatch.h"
#include "hv/notification_center.h"
#include "hv/session_programs.h"
#include "hv/system_log.h"
#include "lockdown/HVPageReport.h"
#include "lockdown/NetworkInfo.h"

using namespace HVDockPanelModel;

namespace {

constexpr int kPanelLevel = 102;
// This is the list's x offset, and also the fixed part of the panel width.
constexpr double kListLeading = 170.0;
const hv::Color kPanelBackground = hv::Color::rgba(1.0 / 3, 1.0 / 3, 1.0 / 3, 0.9);
const hv::Color kSystemGreen = hv::Color::rgba(52 / 255.0, 199 / 255.0, 89 / 255.0);
const hv::Color kSystemRed = hv::Color::rgba(1.0, 59 / 255.0, 48 / 255.0);
// The list's scroller draws only its knob: 3 points wide, centred, light grey, round ends.
const hv::ScrollView::KnobStyle kCustomScrollerKnob{3.0, hv::Color::rgba(2.0 / 3, 2.0 / 3, 2.0 / 3), 5.0};

// Shared across panels for the whole process; every access takes the mutex.
struct Sources {
  std::mutex mutex;
  std::function<NetworkFacts()> network;
  std::optional<hv::ObserverToken> powerRegistration;
};

Sources& sources() {
  static auto* s = new Sources();  // lives until exit
  return *s;
}

// The network facts as the shared NetworkInfo reads them from the host.
NetworkFacts hostNetworkFacts() {
  // The panel counts as connected unless the type reads "Unknown"; the signal fields are filled
  // only for Wi-Fi and otherwise keep their defaults.
  NetworkInfo& info = NetworkInfo::sharedInstance();
  NetworkFacts facts;
  const std::string type = info.getNetworkType();
  facts.connected = type != "Unknown";
  facts.wifi = type == "Wi-Fi";
  if (facts.wifi) {
    facts.signalStrengthInDbm = info.getSignalStrengthInDbm();
    facts.signalStrength = NetworkInfo::signalStrengthForDbm(facts.signalStrengthInDbm);
  }
  facts.name = info.networkNameDuringInterval();
  facts.internetAvailable = info.isInternetAvailable();
  return facts;
}

// Each of these calls networkStatusChanged.
const char* const kNetworkNotifications[] = {"NetworkTypeChanged", "NetworkNameChanged", "InternetAvailabilityChanged"};

std::optional<hv::RunningApplication> applicationOf(const hv::Notification& notification) {
  // Nothing is returned when userInfo is not a dictionary or lacks the application entry.
  const hv::Dictionary* info = notification.userInfo.asDictionary();
  const hv::Value* described = info ? info->find(hv::kWorkspaceApplicationKey) : nullptr;
  if (!described) return std::nullopt;
  return hv::applicationFromDescription(*described);
}

NetworkFacts currentNetworkFacts() {
  // The source is copied under the lock and called after it is released, so a slow source does not
  // block setNetworkFactsSource, and a source that takes the mutex does not deadlock.
  std::function<NetworkFacts()> source;
  {
    std::lock_guard lock(sources().mutex);
    source = sources().network;
  }
  return source ? source() : hostNetworkFacts();
}

std::shared_ptr<hv::View> makeView(hv::Rect frame, hv::Color background = hv::Color::clear()) {
  auto view = std::make_shared<hv::View>(frame);
  view->setBackgroundColor(background);
  return view;
}

}  // namespace

HVDockPanel::HVDockPanel() = default;

HVDockPanel::~HVDockPanel() {
  // Every observer captures this, so all are removed before the panel goes.
  stopObservingWorkspace();
  for (uint64_t id : networkObservers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  for (uint64_t id : activationObservers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  if (dockWindow_) dockWindow_->close();
}

void HVDockPanel::setNetworkFactsSource(std::function<NetworkFacts()> source) {
  // An empty function makes currentNetworkFacts read the host again.
  std::lock_guard lock(sources().mutex);
  sources().network = std::move(source);
}

void HVDockPanel::resetProcessStateForTesting() {
  std::optional<hv::ObserverToken> token;
  {
    std::lock_guard lock(sources().mutex);
    token = sources().powerRegistration;
    sources().powerRegistration.reset();
    sources().network = nullptr;
  }
  // The power observer is removed only after the mutex is released.
  if (token) hv::PowerSources::shared().removeChangeObserver(*token);
}

std::string HVDockPanel::imagePath(const char* name) const { return hv::Bundle::main().resourcePath() + "/" + name; }

void HVDockPanel::SystemPanel() {
  // A repeated call replaces the window with a new one.
  if (dockWindow_) dockWindow_->close();
  dockWindow_ = hv::Window::create(std::string(), hv::Rect{400, 100, 200, 200});
  dockWindow_->setLevel(kPanelLevel);
  dockWindow_->setBackgroundColor(kPanelBackground);
  dockWindow_->setContentView(makeView(hv::Rect{0, 0, 200, 200}));
  dockWindow_->makeKeyAndOrderFront();
  taskSwitcher();
  // Centred across the main screen at the first showing; later builds keep the place the
  // test taker dragged it to.
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  // Only x is centred on the first screen; y stays at 100. Example: screen x 0, width 1440, panel
  // width 300 gives x 570.
  if (!screens.empty()) {
    hv::Rect frame = dockWindow_->frame();
    frame.x = screens[0].frame.x + (screens[0].frame.width - frame.width) / 2;
    dockWindow_->setFrame(frame);
  }
  // Both calls return early if they have already registered.
  observeNotifications();
  observeActivation();
}

void HVDockPanel::observeActivation() {
  // Registered once per panel; the destructor removes them.
  if (!activationObservers_.empty()) return;
  hv::NotificationCenter& center = hv::NotificationCenter::defaultCenter();
  activationObservers_.push_back(center.addObserver(hv::kApplicationDidResignActiveNotification, nullptr,
                                                    [this](const hv::Notification&) { applicationDidResignActive(); }));
  activationObservers_.push_back(center.addObserver(hv::kApplicationDidBecomeActiveNotification, nullptr,
                                                    [this](const hv::Notification&) { applicationDidBecomeActive(); }));
}

// Workspace events are not followed while the program is inactive.
void HVDockPanel::applicationDidResignActive() { stopObservingWorkspace(); }

void HVDockPanel::applicationDidBecomeActive() {
  // Nothing is done with no window, or while workspace observing is still on.
  if (!dockWindow_ || observingWorkspace()) return;
  observeNotifications();
  // Launches and quits went unheard meanwhile.
  taskSwitcher();
}

void HVDockPanel::stopObservingWorkspace() {
  // With no observers registered the loop body never runs, so workspaceCenter_ is used only after
  // observeNotifications has set it.
  for (uint64_t id : workspaceObservers_) workspaceCenter_->removeObserver(id);
  workspaceObservers_.clear();
}

void HVDockPanel::observeNotifications() {
  if (!workspaceObservers_.empty()) return;
  // The center is kept so removal goes to the same center the observers were added to.
  workspaceCenter_ = &hv::Workspace::shared().notificationCenter();
  hv::NotificationCenter& workspace = *workspaceCenter_;
  // Notifications whose application cannot be read are dropped before the handler runs.
  auto on = [&](const char* name, std::function<void(const hv::RunningApplication&)> handler) {
    workspaceObservers_.push_back(workspace.addObserver(name, nullptr, [handler](const hv::Notification& n) {
      if (std::optional<hv::RunningApplication> app = applicationOf(n)) handler(*app);
    }));
  };
  on(hv::kWorkspaceDidActivateApplicationNotification,
     [this](const hv::RunningApplication& app) { updateDotViewForActivatedApp(app); });
  on(hv::kWorkspaceDidTerminateApplicationNotification,
     [this](const hv::RunningApplication& app) { removeAppFromDock(app.pid); });
  on(hv::kWorkspaceDidLaunchApplicationNotification,
     [this](const hv::RunningApplication& app) { applicationDidLaunch(app); });
}

void HVDockPanel::applicationDidLaunch(const hv::RunningApplication& app) {
  taskSwitcher();
  HVLOG_INFO("Application launched: {}", app.name);
}

Inputs HVDockPanel::readInputs() {
  // A snapshot for the pure model; the lock-down flag is false when the host hook is unset.
  HVSettings& settings = HVSettings::settings();
  Inputs inputs;
  inputs.permittedApplications = settings.permittedApplications();
  inputs.hideButAllow = settings.hideButAllow();
  inputs.allowSwitching = settings.allowUsersToSwitchBetweenWhitelistApps();
  inputs.accessibilityProcesses = settings.accessibilityProcessesList();
  const auto& lockdownOn = HVSettings::host().accessibilityLockdownOn;
  inputs.accessibilityLockdown = lockdownOn && lockdownOn();
  hv::Workspace& workspace = hv::Workspace::shared();
  inputs.self = workspace.selfApplication();
  inputs.running = workspace.runningApplications();
  return inputs;
}

void HVDockPanel::taskSwitcher() {
  if (!dockWindow_) return;
  // Read before the build, so a new button's dot shows for the app that was frontmost at that
  // moment.
  activeApp_ = hv::Workspace::shared().frontmostApplication();
  layout_ = HVDockPanelModel::taskSwitcher(readInputs());
  // Each build starts from an empty panel: the views of an earlier build go. The list
  // keeps how far it was scrolled down from its top.
  std::optional<double> scrolledFromTop;
  // The position is saved only once the first scroll has run; until then the pending task sets it.
  // Example: max offset 200 and offset 150 give 50 from the top; with a new max of 320 the list is
  // restored to 270.
  if (listScrollView_ && initialScroll_->done)
    scrolledFromTop = listScrollView_->maxVerticalOffset() - listScrollView_->verticalOffset();
  std::shared_ptr<hv::View> content = dockWindow_->contentView();
  // The subviews are iterated over a copy, because removeFromSuperview changes the list.
  for (const auto& view : std::vector<std::shared_ptr<hv::View>>(content->subviews())) {
    view->removeFromSuperview();
    if (view == listScrollView_) HVLOG_INFO("removedFromSuperview");
  }
  listScrollView_.reset();
  appButtons_.clear();

  // Example: a 1440-wide screen gives 259.2 and a list 200 wide needs 370, so the panel is 370.
  double width = kCompactPanelWidth;
  if (!layout_.compact) {
    setupVerticalStackViewWithApps(layout_.apps, layout_.listWidth);
    if (scrolledFromTop) listScrollView_->scrollToOffset(listScrollView_->maxVerticalOffset() - *scrolledFromTop);
    // A one-point divider at the compact edge.
    content->addSubview(makeView(hv::Rect{kCompactPanelWidth, 0, 1, 84}, hv::Color::rgba(1, 1, 1, 0.3)));
    // A fifth of the main screen, and never narrower than the list it holds.
    std::vector<hv::Screen> screens = hv::Screens::shared().screens();
    const double screenShare = screens.empty() ? 0.0 : 0.18 * screens[0].frame.width;
    width = std::max(screenShare, kListLeading + layout_.listWidth);
  }
  hv::Rect frame = dockWindow_->frame();
  // The origin is kept, so a dragged panel stays where it was put.
  dockWindow_->setFrame(hv::Rect{frame.x, frame.y, width, kPanelHeight});
  content->setFrame(hv::Rect{0, 0, width, kPanelHeight});
  // These are made fresh on each build, since the clear above removed them.
  setupFourArrowsButton();
  setupBatteryIcon();
  setupNetworkIcon();
  content->display();
}

void HVDockPanel::setupFourArrowsButton() {
  const double height = dockWindow_->frame().height;
  // Vertically centred: (height - 30) / 2.
  dragHandle_ =
      std::make_shared<hv::DragHandle>(hv::Rect{15.0, (height - 30.0) / 2, 30, 30}, imagePath("FourArrows.png"));
  dragHandle_->setDragHandler([this](hv::DragPhase phase, hv::Point location) { handleDrag(phase, location); });
  dockWindow_->contentView()->addSubview(dragHandle_);
}

// Each Changed phase moves the panel by the offset from the Began location, and initialLocation_
// is not updated in between. Other phases are ignored.
void HVDockPanel::handleDrag(hv::DragPhase phase, hv::Point location) {
  if (!dockWindow_) return;
  if (phase == hv::DragPhase::Began) {
    initialLocation_ = location;
  } else if (phase == hv::DragPhase::Changed) {
    hv::Rect frame = dockWindow_->frame();
    frame.x += location.x - initialLocation_.x;
    frame.y += location.y - initialLocation_.y;
    dockWindow_->setFrame(frame);
  }
}

void HVDockPanel::setupVerticalStackViewWithApps(const std::vector<hv::RunningApplication>& apps, double width) {
  HVLOG_INFO("Completed setupVerticalStackViewWithApps");
  // Rows, the document height and the button frames all come from the model.
  const std::vector<std::vector<hv::RunningApplication>> appRows = rows(apps);
  const double height = documentHeight(appRows.size());
  auto list = makeView(hv::Rect{0, 0, width, height}, kPanelBackground);
  listScrollView_ = std::make_shared<hv::ScrollView>(hv::Rect{kListLeading, 0, width, kPanelHeight});
  listScrollView_->setBackgroundColor(kPanelBackground);
  listScrollView_->setKnobStyle(kCustomScrollerKnob);
  listScrollView_->setScrollerShown(layout_.scrollerShown);
  listScrollView_->setDocumentView(list);
  for (size_t r = 0; r < appRows.size(); ++r) {
    for (size_t c = 0; c < appRows[r].size(); ++c) {
      AppButton button = createAppButtonForApp(appRows[r][c], buttonFrame(r, c, height));
      button.row = r;
      list->addSubview(button.button);
      list->addSubview(button.dot);
      // Keyed by pid, so a second button with the same pid replaces the first.
      appButtons_[button.app.pid] = std::move(button);
    }
  }
  dockWindow_->contentView()->addSubview(listScrollView_);  // filled first: shown in one step
  // The first build shows the top row; later builds keep where the list was scrolled.
  // The task scrolls the list of the moment: builds before it runs only replace it.
  initialScroll_->list = listScrollView_;
  // At most one task is queued. If the list it points to is gone when it runs, done stays false
  // and a later build queues another.
  if (!initialScroll_->done && !initialScroll_->pending) {
    initialScroll_->pending = true;
    hv::DispatchQueue::main()->async([state = initialScroll_] {
      state->pending = false;
      auto scroll = state->list.lock();
      if (!scroll) return;
      // The task reads the list through a weak pointer, so it does not keep a replaced list alive.
      scroll->scrollToOffset(initialScrollOffset(scroll->documentView()->frame().height, scroll->frame().height));
      state->done = true;
    });
  }
}

HVDockPanel::AppButton HVDockPanel::createAppButtonForApp(const hv::RunningApplication& app, hv::Rect frame) {
  AppButton made;
  made.app = app;
  // Simulated applications have no icons: the button shows the name's first letter.
  made.button = std::make_shared<hv::Button>(frame, app.name.substr(0, 1));
  made.button->setBackgroundColor(hv::Color::rgba(1, 1, 1, 0.15));
  made.button->setTextColor(hv::Color::white());
  made.button->setFontSize(18);
  made.button->setAlignment(hv::TextAlignment::Center);
  // The bundle identifier stored here is what appButtonClicked reads back.
  made.button->setIdentifier(app.bundleIdentifier);
  made.button->setToolTip(app.name);
  hv::Button* clicked = made.button.get();  // the button holds its action: never dangling
  made.button->setAction([this, clicked] { appButtonClicked(*clicked); });
  // The activity dot, centred 1 point below the button.
  made.dot = makeView(hv::Rect{frame.x + (frame.width - 5.0) / 2, frame.y - 6.0, 5, 5}, hv::Color::white());
  made.dot->setCornerRadius(2.5);
  made.dot->setHidden(!(activeApp_ && activeApp_->pid == app.pid));
  return made;
}

std::shared_ptr<hv::Button> HVDockPanel::buttonFor(int32_t pid) const {
  auto found = appButtons_.find(pid);
  // nullptr when the pid has no button.
  return found == appButtons_.end() ? nullptr : found->second.button;
}

std::optional<int32_t> HVDockPanel::dotShownFor() const {
  // The map is ordered by pid, so the lowest pid with a visible dot wins.
  for (const auto& [pid, button] : appButtons_)
    if (!button.dot->isHidden()) return pid;
  return std::nullopt;
}

void HVDockPanel::updateDotViewForActivatedApp(const hv::RunningApplication& app) {
  if (app.bundleIdentifier.empty()) {
    HVLOG_INFO("Skipping dot update - activated app or bundle ID is nil");
    return;
  }
  // Every button whose bundle identifier matches shows its dot, so several instances of one
  // application all show one.
  for (auto& [pid, button] : appButtons_) button.dot->setHidden(button.app.bundleIdentifier != app.bundleIdentifier);
}

void HVDockPanel::appButtonClicked(hv::Button& clicked) {
  // The bundle identifier comes from the clicked button's identifier.
  const std::string bundleIdentifier = clicked.identifier();
  if (bundleIdentifier.empty()) {
    HVLOG_WARNING("Button clicked with nil bundleIdentifier");
    return;
  }
  // The desktop's applications are found by bundle identifier among those that run; opening
  // one that runs brings it forward with its windows.
  hv::Workspace& workspace = hv::Workspace::shared();
  std::optional<hv::RunningApplication> located;
  // The first running application with this identifier is used.
  for (const hv::RunningApplication& app : workspace.runningApplications())
    if (app.bundleIdentifier == bundleIdentifier) {
      located = app;
      break;
    }
  HVLOG_INFO("Attempting to open bundle {} from {}.", bundleIdentifier,
             located ? located->name : std::string("(null)"));
  if (located && workspace.activateApplication(located->pid))
    HVLOG_INFO("app launched ");
  else if (located)
    HVLOG_INFO("app not launched ");
  // The dot moves to the clicked button within its row.
  std::optional<size_t> row;
  for (const auto& [pid, button] : appButtons_)
    if (button.button.get() == &clicked) row = button.row;
  if (!row) return;
  // Only dots in the clicked row change, so dots in other rows stay as they were.
  for (auto& [pid, button] : appButtons_)
    if (button.row == *row) button.dot->setHidden(button.button.get() != &clicked);
}

void HVDockPanel::removeAppFromDock(int32_t pid) {
  auto found = appButtons_.find(pid);
  // An unknown pid only logs, and no rebuild follows.
  if (found == appButtons_.end()) {
    HVLOG_INFO("App Button not found: {}", pid);
    return;
  }
  const std::string name = found->second.app.name;
  found->second.button->removeFromSuperview();
  found->second.dot->removeFromSuperview();
  appButtons_.erase(found);
  HVLOG_INFO("Removed app from dock: {}", name);
  // The rebuild lays out the remaining buttons again from the running applications.
  taskSwitcher();
}

// ---- battery

void HVDockPanel::setupBatteryIcon() {
  // The gauge is a white 35x20 body with a background-coloured inner rect inset by 1, plus a level
  // view inset by 2 whose full width is 31. A 4x8 nub sits at x 95.
  std::shared_ptr<hv::View> content = dockWindow_->contentView();
  const double y = (dockWindow_->frame().height - 12.0) / 2;
  auto body = makeView(hv::Rect{60.0, y, 35.0, 20.0}, hv::Color::white());
  auto inner = makeView(hv::Rect{1.0, 1.0, 33.0, 18.0}, kPanelBackground);
  batteryLevelView_ = makeView(hv::Rect{2.0, 2.0, 31.0, 16.0});
  body->addSubview(inner);
  body->addSubview(batteryLevelView_);
  content->addSubview(body);
  content->addSubview(makeView(hv::Rect{95.0, y + 6.0, 4.0, 8.0}, hv::Color::white()));
  chargingImageView_ = std::make_shared<hv::ImageView>(hv::Rect{70.0, y + 2.5, 15.0, 15.0}, imagePath("Charging.png"));
  chargingImageView_->setHidden(true);
  content->addSubview(chargingImageView_);
  batteryPercentageLabel_ = std::make_shared<hv::TextField>(hv::Rect{52.5, y - 25.0, 50.0, 23.0});
  batteryPercentageLabel_->setBordered(false);
  batteryPercentageLabel_->setDrawsBackground(false);
  batteryPercentageLabel_->setEditable(false);
  batteryPercentageLabel_->setSelectable(false);
  batteryPercentageLabel_->setFontSize(12);
  batteryPercentageLabel_->setTextColor(hv::Color::white());
  batteryPercentageLabel_->setAlignment(hv::TextAlignment::Center);
  content->addSubview(batteryPercentageLabel_);
  // A new bar starts empty: draw what is known before asking the sources again.
  drawBattery();
  // This also refreshes battery_ and redraws; the observer inside is added only once per process.
  registerBatteryNotifications();
}

std::optional<hv::Value> HVDockPanel::registerBatteryNotifications() {
  updateBatteryStatus();
  // The payload is built with true, so it is returned to the caller and not sent to the page here.
  hv::Value payload = batteryStatus(true);
  std::lock_guard lock(sources().mutex);
  if (!sources().powerRegistration) {
    // Added while the mutex is held, so two panels cannot both register.
    sources().powerRegistration = hv::PowerSources::shared().addChangeObserver([] {
      auto panel = std::dynamic_pointer_cast<HVDockPanel>(DockManager::sharedInstance());
      if (!panel) return;
      hv::SystemLog::log("Battery notification received with token: {}", 1);
      const Battery before = panel->battery_;
      panel->updateBatteryStatus();
      const Battery& after = panel->battery_;
      // The page is told only when the percentage, the power-source flag or the battery presence
      // changed.
      if (before.percentage != after.percentage || before.powerSourceDetected != after.powerSourceDetected ||
          before.hasBattery != after.hasBattery)
        panel->batteryStatus(false);
    });
  }
  return payload;
}

void HVDockPanel::updateBatteryStatus() {
  // The model updates battery_ in place from the current power sources.
  HVDockPanelModel::updateBatteryStatus(battery_, hv::PowerSources::shared().powerSources());
  drawBattery();
}

void HVDockPanel::drawBattery() {
  // Nothing is drawn before setupBatteryIcon has made the views.
  if (!batteryLevelView_) return;
  hv::Rect fill = batteryLevelView_->frame();
  fill.width = battery_.fillWidth;
  batteryLevelView_->setFrame(fill);
  // With an empty label the fill keeps its previous colour.
  if (!battery_.label.empty()) batteryLevelView_->setBackgroundColor(battery_.fillRed ? kSystemRed : kSystemGreen);
  batteryPercentageLabel_->setStringValue(battery_.label);
  chargingImageView_->setHidden(!battery_.chargingShown);
}

hv::Value HVDockPanel::batteryStatus(bool forPageRegistration) {
  hv::Value payload = powerPayload(battery_);
  // false also sends the payload to the page's power callbacks.
  if (!forPageRegistration) HVPageReport::toPowerCallbacks(payload);
  return payload;
}

// ---- network

void HVDockPanel::setupNetworkIcon() {
  const double y = (dockWindow_->frame().height - 33.0) / 2;
  // Five image views share this container, and updateNetworkIcon shows one at a time.
  networkIconView_ = makeView(hv::Rect{112.0, y, 30.0, 30.0});
  networkImages_.clear();
  auto add = [&](NetworkImage image, hv::Rect frame, const char* name) {
    auto view = std::make_shared<hv::ImageView>(frame, imagePath(name));
    view->setHidden(true);
    networkIconView_->addSubview(view);
    networkImages_[image] = view;
  };
  add(NetworkImage::Ethernet, hv::Rect{0.0, 5.0, 25.0, 25.0}, "Ethernet.png");
  add(NetworkImage::WifiWeak, hv::Rect{0.0, 4.0, 34.0, 34.0}, "wifi_weak.png");
  add(NetworkImage::WifiFair, hv::Rect{0.0, 4.0, 34.0, 34.0}, "wifi_fair.png");
  add(NetworkImage::WifiGood, hv::Rect{0.0, 4.0, 34.0, 34.0}, "wifi_good.png");
  add(NetworkImage::None, hv::Rect{0.0, 0.0, 28.0, 28.0}, "noConnection.png");
  dockWindow_->contentView()->addSubview(networkIconView_);
  NetworkInfo::sharedInstance().startRegisterNetworkCallBack();  // one watch, however often
  // The observers are added once per panel, even though the icon is rebuilt on each build.
  if (networkObservers_.empty())
    for (const char* name : kNetworkNotifications)
      networkObservers_.push_back(hv::NotificationCenter::defaultCenter().addObserver(
          name, nullptr, [this](const hv::Notification&) { networkStatusChanged(); }));
  updateNetworkIcon();
}

void HVDockPanel::networkStatusChanged() {
  HVLOG_INFO("Network status changed");
  // The panel's own lifetime is the process's; a test's panel is gone once it is replaced.
  hv::DispatchQueue::main()->async([] {
    if (auto panel = std::dynamic_pointer_cast<HVDockPanel>(DockManager::sharedInstance())) panel->updateNetworkIcon();
  });
}

void HVDockPanel::updateNetworkIcon() {
  if (!networkIconView_) return;
  // Read once for the icon and its tooltip: each read asks the host again.
  const NetworkFacts facts = currentNetworkFacts();
  networkShown_ = networkImage(facts);
  // If the chosen image has no view, every view stays hidden.
  for (auto& [image, view] : networkImages_) view->setHidden(image != networkShown_);
  updateNetworkTooltip(facts);
}

// This overload reads the facts again from the source.
void HVDockPanel::updateNetworkTooltip() { updateNetworkTooltip(currentNetworkFacts()); }

void HVDockPanel::updateNetworkTooltip(const NetworkFacts& facts) {
  // The tooltip text is stored even when there is no icon view to show it.
  networkTooltip_ = HVDockPanelModel::networkTooltip(facts, networkShown_);
  if (networkIconView_) networkIconView_->setToolTip(networkTooltip_);
}
