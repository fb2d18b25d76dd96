// The tab controller's life: start, adding (named reuse, the limit, the filter, a new tab),
// closing, selection, the end, and the keys that arrive as notifications.
#include "browser/HVTabViewController.h"

#include <fmt/format.h>

#include <algorithm>

#include "browser/HVDomainManager.h"
#include "browser/HVTabJavaScriptAccessible.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/crypto.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/strings.h"
#include "hv/user_defaults.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageWebViewAttachment.h"

namespace {

// These are the texts returned to the page under the "Error" key.
constexpr const char* kMaxTabLimit = "Max Tab Limit Reached";
constexpr const char* kDisallowedURL = "Disallowed URL Triggered";

hv::Dictionary errorDictionary(const char* error) { return hv::Dictionary{{"Error", error}}; }

// An upper-case random (version 4) UUID.
std::string newTabIdentifier() {
  uint8_t bytes[16] = {};
  (void)hv::crypto::randomBytes(bytes, sizeof bytes);  // an unlikely failure leaves a fixed but valid identifier
  // Sets version 4 in the high nibble of byte 6 and the RFC 4122 variant bits in byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // Sixteen bytes give 32 upper-case hex characters, which are split 8-4-4-4-12.
  const std::string hex = hv::crypto::toHex(hv::crypto::ByteView(bytes, sizeof bytes), true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// The keys, what each does and the settings switch it turns on while the layout is up.
using SettingsSwitch = void (HVSettings::*)();
struct TabKey {
  const char* notification;
  SettingsSwitch enable;
  SettingsSwitch disable;
};
// The order matters: observeNotifications reaches the eight focus keys as kTabKeys[3 + n] for n =
// 1..8, which are entries 4 to 11.
constexpr TabKey kTabKeys[] = {
    {"HVCloseTabNotification", &HVSettings::enableCloseTabSupport, &HVSettings::disableCloseTabSupport},
    {"HVFocusLastTabNotification", &HVSettings::enableFocusLastTabSupport, &HVSettings::disableFocusLastTabSupport},
    {"HVPreviousTabNotification", &HVSettings::enablePreviousTabSupport, &HVSettings::disablePreviousTabSupport},
    {"HVNextTabNotification", &HVSettings::enableNextTabSupport, &HVSettings::disableNextTabSupport},
    {"HVFocusFirstTabNotification", &HVSettings::enableFocusFirstTabSupport, &HVSettings::disableFocusFirstTabSupport},
    {"HVFocusSecondTabNotification", &HVSettings::enableFocusSecondTabSupport,
     &HVSettings::disableFocusSecondTabSupport},
    {"HVFocusThirdTabNotification", &HVSettings::enableFocusThirdTabSupport, &HVSettings::disableFocusThirdTabSupport},
    {"HVFocusFourthTabNotification", &HVSettings::enableFocusFourthTabSupport,
     &HVSettings::disableFocusFourthTabSupport},
    {"HVFocusFifthTabNotification", &HVSettings::enableFocusFifthTabSupport, &HVSettings::disableFocusFifthTabSupport},
    {"HVFocusSixthTabNotification", &HVSettings::enableFocusSixthTabSupport, &HVSettings::disableFocusSixthTabSupport},
    {"HVFocusSeventhTabNotification", &HVSettings::enableFocusSeventhTabSupport,
     &HVSettings::disableFocusSeventhTabSupport},
    {"HVFocusEighthTabNotification", &HVSettings::enableFocusEighthTabSupport,
     &HVSettings::disableFocusEighthTabSupport},
    {"HVGoingBack", &HVSettings::enableGoingBack, &HVSettings::disableGoingBack},
    {"HVGoingForward", &HVSettings::enableGoingForward, &HVSettings::disableGoingForward},
};

}  // namespace

std::shared_ptr<HVTabViewController> HVTabViewController::create(
    std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject, std::shared_ptr<hv::Window> fullScreenWindow,
    std::shared_ptr<hv::View> mainView, int fullScreenWindowLevel, HVDomainManager& domainManager) {
  // The controller must be owned by a shared_ptr, because its callbacks use weak_from_this and
  // newTab hands shared_from_this to each web view as its delegate.
  std::shared_ptr<HVTabViewController> controller(new HVTabViewController());
  controller->browserJavaScriptObject_ = std::move(browserJavaScriptObject);
  controller->fullScreenWindow_ = std::move(fullScreenWindow);
  controller->mainView_ = std::move(mainView);
  controller->fullscreenWindowLevel_ = fullScreenWindowLevel;
  // Only the address is kept, so the domain manager must outlive the controller.
  controller->domainManager_ = &domainManager;
  return controller;
}

HVTabViewController::~HVTabViewController() {
  // Switches the key settings off and removes observers, but only if they are still registered.
  stopObserving();
  if (resizeReport_) resizeReport_->invalidate();
}

void HVTabViewController::event(HVTabEvent kind, const hv::Dictionary& payload) const {
  // Events are dropped when there is no page object.
  if (browserJavaScriptObject_) browserJavaScriptObject_->tabs().makeTabEvent(kind, payload);
}

// ---- start

void HVTabViewController::startTabUI(const hv::Dictionary& options) {
  // The probe starts before the views are built, but its answer arrives asynchronously. Until it
  // does, makeWebView sees the flag's current value.
  probeReplaceChildren();
  tabs_.clear();
  options_.apply(options);
  buildViews();
  // The tab bar's appearance, as the user defaults keep it.
  hv::UserDefaults& defaults = hv::UserDefaults::standard();
  // A write that fails is kept in memory and written with the next change.
  (void)defaults.setString("orientation", options_.rightToLeft() ? "rtl" : "ltr");
  (void)defaults.setString("Style", "Card");
  (void)defaults.setBool("CanCloseOnlyTab", true);
  (void)defaults.setBool("DisableTabClose", false);
  (void)defaults.setBool("OnlyShowCloserOnHover", false);
  (void)defaults.setBool("HideForSingleTab", options_.hideTabBarForSingleTab);
  // Observing runs last; it also switches every key's setting on.
  observeNotifications();
}

void HVTabViewController::probeReplaceChildren() {
  // The probe view is kept in a member so it stays alive until the evaluation answers.
  probeView_ = std::make_shared<hv::WKWebView>(hv::Rect(), hv::WKWebViewConfiguration());
  std::weak_ptr<HVTabViewController> weak = weak_from_this();
  probeView_->evaluateJavaScript("'replaceChildren' in Element.prototype", [weak](hv::Result<hv::Value> answer) {
    auto self = weak.lock();
    if (!self) return;
    // An error answer counts as not available, which makes each new tab inject the bundled script.
    self->replaceChildrenAvailable_ = answer.ok() && answer->boolValue();
    HVLOG_INFO("replaceChildrenAvailable - {}", self->replaceChildrenAvailable_ ? "YES" : "NO");
  });
}

// ---- adding

hv::Dictionary HVTabViewController::addTab(const hv::Dictionary& request, HVTabPageObject* requestingTab) {
  // A non-string startUrl becomes empty and fails the scheme check below.
  const std::string startUrl =
      withoutSpaces(request.get("startUrl").isString() ? *request.get("startUrl").asString() : std::string());
  const std::string* name = request.get("name").asString();
  HVLOG_INFO("addTab startUrl: {} name: {} title: {}", startUrl, name ? *name : "(null)",
             request.get("title").description());
  // A start URL that does not parse loads nothing.
  std::optional<hv::Url> url = hv::Url::parse(startUrl);
  // A URL without a scheme is refused with the same error as a disallowed URL.
  if (!url || !url->scheme() || url->scheme()->empty()) {
    HVLOG_INFO("addTab: the start URL does not parse");
    return errorDictionary(kDisallowedURL);
  }
  const hv::URLRequest urlRequest(url->absoluteString());

  // A named request reuses the first tab with that name: it updates the tab's record, reloads the
  // tab and selects it. This path skips both the tab limit and the filter.
  if (name && !name->empty()) {
    for (size_t i = 0; i < tabs_.size(); ++i) {
      Tab& tab = tabs_[i];
      if (tab.name != *name) continue;
      updateRecord(tab, request, urlRequest.url);
      tab.webView->loadRequest(urlRequest);
      selectTab(i);
      return tab.info;
    }
  }

  const int count = static_cast<int>(tabs_.size());
  // At the limit without replacing, the page gets an "error" event and the error. With replacing,
  // it gets a "replace" event and continues. For example, tabLimit 1 with one tab open gives count
  // 1 >= 1.
  if (count >= options_.tabLimit && !options_.replaceTab) {
    event(HVTabEvent::MaxLimitReached, {{"destinationUrl", url->absoluteString()}, {"action", "error"}});
    return errorDictionary(kMaxTabLimit);
  }
  const bool replace = count >= options_.tabLimit;
  if (replace) event(HVTabEvent::MaxLimitReached, {{"destinationUrl", url->absoluteString()}, {"action", "replace"}});

  // Reset here so the wait in newTab reacts to this load's navigation rather than an earlier one.
  navigationStarted_ = false;
  bool permitted = true;
  // A request from a tab passes only if that tab belongs to this controller and was created with
  // canOpenTab. Requests with no requesting tab pass.
  if (requestingTab) {
    auto requester =
        std::find_if(tabs_.begin(), tabs_.end(), [&](const Tab& t) { return t.script.get() == requestingTab; });
    permitted = requester != tabs_.end() && requester->canOpenTab;
  }
  // The filter runs even after permission has failed, so a window-filter refusal is still
  // reported.
  const bool filtered = HVTabFilter(*domainManager_, options_, urlRequest) == HVTabFilterVerdict::Allowed;
  if (!permitted || !filtered) return errorDictionary(kDisallowedURL);

  if (replace) {
    // Replacing reuses the focused tab, or the last one when none is focused, and the tab keeps
    // its identifier. tabLimit is at least 1, so a tab exists here.
    std::optional<size_t> focused = focusedIndex();
    Tab& tab = tabs_.at(focused.value_or(tabs_.size() - 1));
    updateRecord(tab, request, urlRequest.url);
    tab.webView->loadRequest(urlRequest);
    layoutTabBar();
    return tab.info;
  }
  return newTab(request, urlRequest);
}

// Changes the record in place; the identifier, name and canOpenTab stay as they were.
// displayedNavigation is copied even when it is absent.
void HVTabViewController::updateRecord(Tab& tab, const hv::Dictionary& request, const std::string& startUrl) {
  tab.startUrl = startUrl;
  tab.info.set("startUrl", startUrl);
  tab.info.set("displayedNavigation", request.get("displayedNavigation"));
  const std::string* title = request.get("title").asString();
  tab.title = title ? *title : std::string();
  tab.info.set("title", tab.title);
  tab.model.title = tab.title;
}

hv::Dictionary HVTabViewController::newTab(const hv::Dictionary& request, const hv::URLRequest& urlRequest) {
  Tab tab;
  tab.webView = makeWebView();
  tab.startUrl = urlRequest.url;
  // Read only here, so a tab that is later reused or replaced keeps its original permission.
  tab.canOpenTab = request.get("canOpenTab").boolValue();
  tab.script = std::make_shared<HVTabJavaScriptAccessible>(tab.webView.get(), browserJavaScriptObject_);
  tab.webView->setNavigationDelegate(std::static_pointer_cast<hv::WKNavigationDelegate>(shared_from_this()));
  tab.webView->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(shared_from_this()));

  // No favicon is fetched from services outside the test's own.
  tab.model.hasCloseButton = request.get("showCloseButton").boolValue();
  // tabIdentity_ also keeps the identifier of the most recently created tab.
  tabIdentity_ = newTabIdentifier();
  tab.ident = tabIdentity_;
  tab.model.uniqueId = tabIdentity_;

  const hv::Value& navigation = request.get("displayedNavigation");
  const std::string* title = request.get("title").asString();
  tab.title = title ? *title : std::string();
  tab.model.title = tab.title;
  const std::string* name = request.get("name").asString();
  if (name && !name->empty()) tab.name = *name;
  tab.info = hv::Dictionary{
      {"ident", tab.ident}, {"startUrl", urlRequest.url}, {"displayedNavigation", navigation}, {"title", tab.title}};
  // A non-array displayedNavigation gives the item view an empty list.
  buildItemView(tab, navigation.isArray() ? *navigation.asArray() : hv::Array{});
  tabs_.push_back(std::move(tab));
  Tab& added = tabs_.back();
  // Created is sent before the load and the selection, so the page sees it before the tab's Focus
  // event.
  event(HVTabEvent::Created, added.info);

  added.webView->loadRequest(urlRequest);
  // The identifier is copied because page calls during the wait below may close or add tabs, which
  // can invalidate the reference in added.
  const std::string ident = added.ident;
  selectTab(tabs_.size() - 1);
  // The first tab opens the pane to sizePercentage of the notch rectangle; later tabs keep the
  // current divider.
  if (tabs_.size() == 1) {
    split_.setDivider(HVFirstTabDivider(split_.position, options_.sizePercentage, notchRect()));
    if (options_.sizePercentage > 0) HVLOG_INFO("set tabPanePosition");
    layout();
  } else {
    dividerPosition_ = split_.divider;
    relayoutDivider();
  }
  tabCountChanged();

  // The page gets the record once the tab's first navigation was decided (bounded). Page
  // calls run meanwhile and may end the layout: the controller stays alive until then.
  const std::shared_ptr<HVTabViewController> keepAlive = shared_from_this();
  hv::RunLoop::current().runUntil([this] { return navigationStarted_; }, kNavigationStartTimeout);
  // The tab is looked up again after the wait; if it was closed meanwhile, an empty dictionary is
  // returned.
  const Tab* kept = tabWithIdent(ident);
  return kept ? kept->info : hv::Dictionary{};
}

std::shared_ptr<hv::WKWebView> HVTabViewController::makeWebView() {
  hv::WKWebViewConfiguration configuration;
  HVWKPageAttachment::addPromptWrapper(*configuration.userContentController);
  // The bundled replaceChildren script is injected at document start only when the probe did not
  // report the method.
  if (!replaceChildrenAvailable_) {
    std::optional<std::string> path = hv::Bundle::main().pathForResource("replaceChildren", "js");
    if (!path) {
      HVLOG_ERROR("Error: replaceChildren.js resource not found in bundle");
      // A missing or unreadable script gives a web view with a fresh configuration, which has
      // neither the prompt wrapper nor magnification.
      return std::make_shared<hv::WKWebView>(hv::Rect(), hv::WKWebViewConfiguration());
    }
    hv::Result<std::string> source = hv::files::readText(*path);
    if (!source.ok()) {
      HVLOG_ERROR("Error reading replaceChildren.js: {}", source.error().description);
      return std::make_shared<hv::WKWebView>(hv::Rect(), hv::WKWebViewConfiguration());
    }
    replaceChildrenScript_ = *source;
    configuration.userContentController->addUserScript({*source, hv::UserScriptInjectionTime::AtDocumentStart, false});
  }
  auto webView = std::make_shared<hv::WKWebView>(hv::Rect(), std::move(configuration));
  webView->setAllowsMagnification(true);
  return webView;
}

// ---- the records

std::optional<size_t> HVTabViewController::indexOf(const std::string& ident) const {
  for (size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].ident == ident) return i;
  return std::nullopt;
}

HVTabViewController::Tab* HVTabViewController::tabWithIdent(const std::string& ident) {
  std::optional<size_t> index = indexOf(ident);
  return index ? &tabs_[*index] : nullptr;
}

HVTabViewController::Tab* HVTabViewController::tabOf(const hv::WKWebView& webView) {
  for (Tab& tab : tabs_)
    if (tab.webView.get() == &webView) return &tab;
  return nullptr;
}

std::optional<size_t> HVTabViewController::focusedIndex() const {
  // No focus yet, or focus on a tab that has since closed, gives nullopt.
  return currentItemInFocus_ ? indexOf(*currentItemInFocus_) : std::nullopt;
}

hv::Array HVTabViewController::getTabs() const {
  hv::Array list;
  for (const Tab& tab : tabs_) list.emplace_back(tab.info);
  return list;
}

void HVTabViewController::postMessage(const std::string& ident, const std::string& message, const std::string& target) {
  const Tab* tab = tabWithIdent(ident);
  // Unknown identifiers are ignored, and the script's result is discarded.
  if (!tab) return;
  // Both texts enter the script as string literals, never as code.
  tab->webView->evaluateJavaScript(
      fmt::format("window.postMessage({}, {})", hv::Value(message).toJSON(), hv::Value(target).toJSON()),
      [](hv::Result<hv::Value>) {});
}

// ---- selection

void HVTabViewController::selectTab(size_t index) {
  if (index >= tabs_.size()) return;
  const std::string selected = tabs_[index].ident;
  // The first selection makes the tab its own previous one. A changed selection sends Blur for the
  // old tab if it still exists.
  if (currentItemInFocus_) {
    previousItemInFocus_ = currentItemInFocus_;
    if (previousItemInFocus_ != selected)
      if (const Tab* previous = tabWithIdent(*previousItemInFocus_)) event(HVTabEvent::Blur, previous->info);
  } else {
    previousItemInFocus_ = selected;
  }
  currentItemInFocus_ = selected;
  // Only the selected tab's item view stays visible.
  for (Tab& tab : tabs_) tab.itemView->setHidden(tab.ident != selected);
  if (fullScreenWindow_) {
    fullScreenWindow_->makeFirstResponder(tabs_[index].webView);
    fullScreenWindow_->setFirstResponderKind(hv::ResponderKind::WebView);
  }
  layoutTabBar();
  // Focus is sent even when the same tab is selected again.
  event(HVTabEvent::Focus, tabs_[index].info);
}

void HVTabViewController::selectRelative(int step) {
  if (tabs_.empty()) return;
  std::optional<size_t> focused = focusedIndex();
  if (!focused) return;
  const size_t count = tabs_.size();
  // Adding count twice keeps the sum non-negative before the modulo when step is -1. For example,
  // 3 tabs with index 0 focused and step -1 give (0 + 3 + 2) % 3 = 2, the last tab.
  selectTab((*focused + count + static_cast<size_t>(step + static_cast<int>(count))) % count);
}

// ---- closing

void HVTabViewController::closeTab(const std::string& ident) {
  if (std::optional<size_t> index = indexOf(ident)) closeTabAt(*index, false);
}

// A close from the tab bar also drops the navigation delegate; closeTab by identifier keeps it.
void HVTabViewController::closeTabFromBar(size_t index) {
  if (index < tabs_.size()) closeTabAt(index, true);
}

void HVTabViewController::closeTabAt(size_t index, bool dropNavigationDelegate) {
  // The record is moved out and erased first, so the Closed event and the reselection below see
  // the list without it.
  Tab tab = std::move(tabs_.at(index));
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
  tab.webView->removeFromSuperview();
  tab.webView->stopLoading();
  tab.webView->setUIDelegate({});
  if (dropNavigationDelegate) tab.webView->setNavigationDelegate({});
  tab.itemView->removeFromSuperview();
  if (tab.tabButton) tab.tabButton->removeFromSuperview();
  if (tab.closeButton) tab.closeButton->removeFromSuperview();
  // If the closed web view held focus, the main page's view takes it back.
  if (fullScreenWindow_ && fullScreenWindow_->firstResponder() == tab.webView) {
    fullScreenWindow_->makeFirstResponder(mainView_);
  }
  event(HVTabEvent::Closed, tab.info);

  // With one tab left and the bar hidden for a single tab, the divider is laid out again.
  if (tabs_.size() == 1 && options_.hideTabBarForSingleTab) {
    dividerPosition_ = split_.divider;
    relayoutDivider();
  }
  // The tab view selects a neighbour of the closed selected tab.
  if (currentItemInFocus_ == tab.ident && !tabs_.empty()) selectTab(std::min(index, tabs_.size() - 1));
  tabCountChanged();
}

void HVTabViewController::tabCountChanged() {
  // After the last tab closes, focus is forgotten and the pane collapses at its edge. Only the
  // close-tab key setting is switched off; the others stay on.
  if (tabs_.empty()) {
    previousItemInFocus_.reset();
    currentItemInFocus_.reset();
    split_.setDivider(
        HVCollapsedTabDivider(split_.position, hv::Rect{0, 0, split_.bounds.width, split_.bounds.height}));
    layout();
    // The tab URL lists stay until the layout ends: closing the last tab lifts no restriction.
    HVSettings::settings().disableCloseTabSupport();
  } else {
    HVSettings::settings().enableCloseTabSupport();
    layout();
  }
}

// ---- end

void HVTabViewController::endTabUI() {
  while (!tabs_.empty()) closeTabAt(tabs_.size() - 1, true);
  previousItemInFocus_.reset();
  currentItemInFocus_.reset();
  // The views are restored only when the split view was built.
  if (splitView_) {
    // The main page's view goes back to the window's content as it was before the layout.
    splitView_->removeFromSuperview();
    if (fullScreenWindow_ && mainView_) {
      fullScreenWindow_->contentView()->addSubview(mainView_);
      mainView_->setFillsParent(true);
      fullScreenWindow_->makeFirstResponder(mainView_);
    }
    splitView_.reset();
  }
  // Clearing the URL lists here is what lifts the tab filter's restrictions.
  options_.allowedUrls.clear();
  options_.disallowedUrls.clear();
  // This also switches every key's setting off.
  stopObserving();
  if (resizeReport_) resizeReport_->invalidate();
}

// ---- keys

void HVTabViewController::observeNotifications() {
  // A second call replaces the observers instead of adding more.
  stopObserving();
  std::weak_ptr<HVTabViewController> weak = weak_from_this();
  // Each observer holds only a weak pointer, so a notification that arrives after the controller
  // is gone does nothing.
  auto observe = [&](const char* name, std::function<void(HVTabViewController&)> action) {
    observers_.push_back(hv::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, [weak, action = std::move(action)](const hv::Notification&) {
          if (auto self = weak.lock()) action(*self);
        }));
  };
  observe("HVCloseTabNotification", [](HVTabViewController& c) {
    // Closes the focused tab; nothing happens when no tab has focus.
    if (std::optional<size_t> focused = c.focusedIndex()) c.closeTabAt(*focused, false);
  });
  observe("HVFocusLastTabNotification", [](HVTabViewController& c) {
    if (!c.tabs_.empty()) c.selectTab(c.tabs_.size() - 1);
  });
  observe("HVPreviousTabNotification", [](HVTabViewController& c) { c.selectRelative(-1); });
  observe("HVNextTabNotification", [](HVTabViewController& c) { c.selectRelative(1); });
  for (size_t n = 1; n <= 8; ++n)
    observe(kTabKeys[3 + n].notification, [n](HVTabViewController& c) {
      // The n-th key selects index n - 1 only if that many tabs exist.
      if (c.tabs_.size() >= n) c.selectTab(n - 1);
    });
  const auto onFocusedWebView = [&](const char* name, std::function<void(hv::WKWebView&)> action) {
    observe(name, [action = std::move(action)](HVTabViewController& c) {
      // Navigation and zoom keys act only when the key window's first responder is one of these
      // tabs' web views.
      if (hv::WKWebView* view = c.focusedWebViewIfKey()) action(*view);
    });
  };
  onFocusedWebView("HVGoingBack", [](hv::WKWebView& v) { v.goBack(); });
  onFocusedWebView("HVGoingForward", [](hv::WKWebView& v) { v.goForward(); });
  onFocusedWebView("HVRefreshWebViewNotification", [](hv::WKWebView& v) { v.reload(); });
  onFocusedWebView("HVZoomIn", [](hv::WKWebView& v) { v.setMagnification(v.magnification() * kZoomStep); });
  // Zooming out divides by the same step that zooming in multiplies by, so one of each returns to
  // the earlier magnification.
  onFocusedWebView("HVZoomOut", [](hv::WKWebView& v) { v.setMagnification(v.magnification() / kZoomStep); });
  onFocusedWebView("HVResetZoomLevel", [](hv::WKWebView& v) { v.setMagnification(1.0); });
  // Every key's setting is switched on, including the back and forward keys.
  for (const TabKey& key : kTabKeys) (HVSettings::settings().*key.enable)();
}

void HVTabViewController::stopObserving() {
  // The early return means settings are switched off only by a controller that is still observing,
  // so endTabUI followed by destruction switches them off once.
  if (observers_.empty()) return;
  for (auto id : observers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  observers_.clear();
  for (const TabKey& key : kTabKeys) (HVSettings::settings().*key.disable)();
}

hv::WKWebView* HVTabViewController::focusedWebViewIfKey() const {
  std::shared_ptr<hv::Window> key = hv::Window::keyWindow();
  if (!key) return nullptr;
  // The responder is compared by pointer with each tab's web view.
  std::shared_ptr<hv::View> responder = key->firstResponder();
  for (const Tab& tab : tabs_)
    if (tab.webView == responder) return tab.webView.get();
  return nullptr;
}
