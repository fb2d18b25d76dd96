/*
 * Turns links of the program's URL scheme into either the custom default URL or launch parameters,
 * and intercepts key-down events that match configured hot keys. A link passes through
 * startURLEvent, an optional asynchronous host check, finishURLEvent and then endURLEvent, which
 * drains the links queued meanwhile. handleURLEventRunning_ and waitingURLEvents_ keep links in
 * the order they came. sendEvent re-reads every hot key from the HVApplicationSettings object
 * before each event, then tries the admin, tab, navigation and zoom handlers in turn; a match
 * posts a notification and swallows the event.
 */
#include "app/HVApplication.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBExtensions.h"
#include "hv/http_client.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/strings.h"

namespace {

// Set by the constructor and cleared only by the destructor of that same instance. A second
// HVApplication therefore replaces the first as shared instance, and destroying the first no
// longer clears it.
HVApplication* g_sharedInstance = nullptr;

// The default admin quit keys: Control+Option+Shift+F10 and Control+Shift+Q.
constexpr uint16_t kF10KeyCode = 109;
constexpr const char* kF10Characters = "\uF70D";
constexpr uint32_t kF10Flags = 0x8E0000;
constexpr uint16_t kQKeyCode = 12;
constexpr uint32_t kQFlags = 0x60000;

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// Logs an absent string as "(null)"; an empty string is logged as empty.
std::string orNull(const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); }

// Case-insensitive substring test using std::search with a tolower comparator; the casts to
// unsigned char keep tolower defined for bytes above 127. An empty needle matches at the start and
// gives true. Example: "a=1&HTTP=1" contains "http=1".
bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

// An unset slot never matches, so an absent hot key leaves its command without a key.
bool matches(const std::optional<PTHHotKey>& key, const hv::Event& event) { return key && key->matchesKeyEvent(event); }

// Used for the second previous-tab and next-tab keys, which are compared through
// matchesKeyEventByKeyCode instead of matchesKeyEvent.
bool matchesByKeyCode(const std::optional<PTHHotKey>& key, const hv::Event& event) {
  return key && key->matchesKeyEventByKeyCode(event);
}

// Reads the hot keys and the launch-link results from the settings store and the service client.
class StandardApplicationSettings final : public HVApplicationSettings {
 public:
  // Maps each slot to its HVSettings getter. The return after the switch covers a value outside
  // the enum, which yields no key.
  std::optional<PTHHotKey> hotKey(HVHotKeySlot slot) override {
    HVSettings& s = HVSettings::settings();
    switch (slot) {
      case HVHotKeySlot::AdminQuit: return s.adminQuitHotKey();
      case HVHotKeySlot::Refresh: return s.refreshHotKey();
      case HVHotKeySlot::Redo: return s.redoHotKey();
      case HVHotKeySlot::FullScreenAppPicker: return s.fullScreenAppPickerHotKey();
      case HVHotKeySlot::Emoji: return s.emojiHotKey();
      case HVHotKeySlot::CloseTab: return s.closeTabHotKey();
      case HVHotKeySlot::FocusLastTab: return s.focusLastTabHotKey();
      case HVHotKeySlot::PreviousTab1: return s.previousTabHotKey1();
      case HVHotKeySlot::PreviousTab2: return s.previousTabHotKey2();
      case HVHotKeySlot::NextTab1: return s.nextTabHotKey1();
      case HVHotKeySlot::NextTab2: return s.nextTabHotKey2();
      case HVHotKeySlot::FocusFirstTab: return s.focusFirstTabHotKey();
      case HVHotKeySlot::FocusSecondTab: return s.focusSecondTabHotKey();
      case HVHotKeySlot::FocusThirdTab: return s.focusThirdTabHotKey();
      case HVHotKeySlot::FocusFourthTab: return s.focusFourthTabHotKey();
      case HVHotKeySlot::FocusFifthTab: return s.focusFifthTabHotKey();
      case HVHotKeySlot::FocusSixthTab: return s.focusSixthTabHotKey();
      case HVHotKeySlot::FocusSeventhTab: return s.focusSeventhTabHotKey();
      case HVHotKeySlot::FocusEighthTab: return s.focusEighthTabHotKey();
      case HVHotKeySlot::GoingBack1: return s.goingBack1();
      case HVHotKeySlot::GoingForward: return s.goingForward();
      case HVHotKeySlot::ReloadTab: return s.reloadTab();
      case HVHotKeySlot::ZoomIn: return s.zoomIn();
      case HVHotKeySlot::ZoomOut: return s.zoomOut();
      case HVHotKeySlot::ResetZoomLevel: return s.resetZoomLevel();
    }
    return std::nullopt;
  }
  bool allowZoomKeyboardShortcuts() override { return HVSettings::settings().allowZoomKeyboardShortcuts(); }
  void setDefaultCustomURL(std::optional<std::string> url) override {
    HVSettings::settings().setDefaultCustomURL(std::move(url));
  }
  void setParamString(std::optional<std::string> text) override {
    HVServiceInterface::sharedInstance().setParamString(std::move(text));
  }
};

// Indexed like focusTabKeys_, so key i posts notification i. The pairing relies on FocusFirstTab
// to FocusEighthTab following one another in the enum.
constexpr const char* kFocusTabNotifications[8] = {
    HVFocusFirstTabNotification,   HVFocusSecondTabNotification, HVFocusThirdTabNotification,
    HVFocusFourthTabNotification,  HVFocusFifthTabNotification,  HVFocusSixthTabNotification,
    HVFocusSeventhTabNotification, HVFocusEighthTabNotification,
};

}  // namespace

std::shared_ptr<HVApplicationSettings> HVApplicationSettings::standard() {
  return std::make_shared<StandardApplicationSettings>();
}

// A null settings object falls back to the standard one, so settings_ is never null afterwards.
// The handler captures this as a raw pointer.
HVApplication::HVApplication(std::shared_ptr<HVApplicationSettings> settings) : settings_(std::move(settings)) {
  if (!settings_) settings_ = HVApplicationSettings::standard();
  hv::AppleEventManager::shared().setEventHandler(
      hv::kInternetEventClass, hv::kAEGetURL,
      [this](const hv::AppleEvent& event, hv::AppleEvent& reply) { handleURLEvent(event, reply); });
  g_sharedInstance = this;
}

HVApplication::~HVApplication() {
  // The handler is removed only while this object is still the shared instance, since removal goes
  // by event class and id and would otherwise drop a newer instance's handler.
  if (g_sharedInstance == this) {
    hv::AppleEventManager::shared().removeEventHandler(hv::kInternetEventClass, hv::kAEGetURL);
    g_sharedInstance = nullptr;
  }
}

HVApplication* HVApplication::sharedInstance() { return g_sharedInstance; }

// ---- launch link

void HVApplication::handleURLEvent(const hv::AppleEvent& event, hv::AppleEvent&) {
  // A link that comes while another waits for its host check is handled after it: links are
  // taken in the order they came.
  if (handleURLEventRunning_) {
    // The event is copied into the queue; endURLEvent starts it once the running link and those
    // ahead of it are done.
    waitingURLEvents_.push_back(event);
    return;
  }
  startURLEvent(event);
}

void HVApplication::startURLEvent(const hv::AppleEvent& event) {
  // Set before any work, so a link arriving during the host check is queued instead of being
  // handled alongside this one.
  handleURLEventRunning_ = true;
  HVLOG_DEBUG("handleURLEvent started");
  HVLOG_INFO("Event: {}", event.description());

  std::optional<hv::Url> url;
  try {
    const std::optional<std::string> urlString = event.stringParameter(hv::keyDirectObject);
    if (urlString) url = hv::Url::parse(*urlString);
    std::optional<std::string> scheme, host, path, query, fragment;
    if (url) {
      scheme = url->scheme();
      host = url->host();
      if (host && host->empty()) host.reset();  // "scheme:///path" names no host
      path = url->path();
      query = url->query();
      fragment = url->fragment();
    }
    HVLOG_INFO("urlString: {}", orNull(urlString));
    HVLOG_INFO("url: {}", url ? url->absoluteString() : std::string("(null)"));
    HVLOG_INFO("scheme: {}", orNull(scheme));
    HVLOG_INFO("host: {}", orNull(host));
    HVLOG_INFO("path: {}", orNull(path));
    HVLOG_INFO("query: {}", orNull(query));
    HVLOG_INFO("fragment: {}", orNull(fragment));

    // "http=1" anywhere in the query, in any case, picks http over https for the custom URL. The
    // query itself is kept and appended later.
    const bool useHttp = query && containsIgnoringCase(*query, "http=1");
    hv::UrlComponents components;
    components.scheme = useHttp ? "http" : "https";
    components.host = host;
    // A port named in the link is kept: the page lives on that port.
    if (url) components.port = url->port();
    components.path = (path && !path->empty()) ? *path : "/";
    // custom is empty when components.url() cannot form a URL, and validURL is then false.
    LaunchLink link{url, components.url(), query, fragment};
    const std::string customText = link.custom ? link.custom->absoluteString() : std::string("(null)");
    if (useHttp)
      HVLOG_INFO("CustomDefaultURL2: {}", customText);
    else
      HVLOG_INFO("CustomDefaultURL1: {}", customText);

    // Validity is judged on the host of the built URL, not on the raw link.
    const bool validURL = link.custom && isValidURL(link.custom->absoluteString());
    HVLOG_INFO("bValidURL: {}", yesNo(validURL));

    // Only a valid URL that has a host gets the HEAD check, which goes to scheme, host and port
    // alone. Every other case, including a host-only URL that cannot be built, finishes at once as
    // not reachable.
    if (validURL && host) {
      hv::UrlComponents hostOnly;
      hostOnly.scheme = components.scheme;
      hostOnly.host = host;
      hostOnly.port = components.port;
      std::optional<hv::Url> withoutPath = hostOnly.url();
      HVLOG_INFO("_custonDefaultURLWithoutPath: {}", withoutPath ? withoutPath->absoluteString() : "(null)");
      if (withoutPath) {
        // Taken or refused once the host has answered; the application object may be gone by then.
        isHostAccessibility(*withoutPath, [this, alive = std::weak_ptr<bool>(alive_), link](bool reachable) {
          // alive is a weak copy of alive_, which dies with the object, so an answer arriving
          // after destruction does nothing.
          if (alive.expired()) return;
          HVLOG_INFO("result: {}", yesNo(reachable));
          finishURLEvent(link, !reachable);
        });
        // handleURLEventRunning_ stays true until the answer arrives, so links that come meanwhile
        // keep queueing.
        return;
      }
      HVLOG_INFO("result: {}", yesNo(false));
    }
    finishURLEvent(link, true);
  } catch (const std::exception& e) {
    HVLOG_ERROR("Failed to handle custom url: {} - {}", url ? url->absoluteString() : std::string("(null)"), e.what());
    // On an exception nothing is written to the settings, but the running flag is still cleared
    // and the queue drained.
    endURLEvent();
  }
}

void HVApplication::finishURLEvent(const LaunchLink& link, bool notReachable) {
  try {
    std::optional<hv::Url> custom = link.custom;
    // The query is appended to the custom URL, with the fragment after a "#" when there is one;
    // with no custom URL the result stays empty. Example: query "a=1" and fragment "top" append
    // "a=1#top".
    if (link.query) {
      std::string queryText = *link.query;
      if (link.fragment) queryText += "#" + *link.fragment;
      custom = custom ? nb::URLByAppendingQueryString(*custom, queryText) : std::nullopt;
    }

    if (custom && hv::equalsIgnoringCase(custom->absoluteString(), "http:///")) custom.reset();
    customDefaultURL_ = custom;

    // Unreachable or invalid: the custom URL's host, possibly absent, goes to the service client
    // as launch parameters, and the default URL setting is left alone. Reachable: the full custom
    // URL becomes the default URL. customDefaultURL_ is set in both cases.
    if (notReachable) {
      std::optional<std::string> customHost = custom ? custom->host() : std::nullopt;
      settings_->setParamString(customHost);
      HVLOG_INFO("setParamString called {}", orNull(customHost));
    } else {
      settings_->setDefaultCustomURL(custom ? std::optional<std::string>(custom->absoluteString()) : std::nullopt);
      HVLOG_INFO("setDefaultCustomURL called");
    }
    HVLOG_INFO("custom default url: {}", custom ? custom->absoluteString() : std::string("(null)"));
  } catch (const std::exception& e) {
    HVLOG_ERROR("Failed to handle custom url: {} - {}", link.url ? link.url->absoluteString() : std::string("(null)"),
                e.what());
  }
  // Reached after both success and failure, so the queue always moves on.
  endURLEvent();
}

void HVApplication::endURLEvent() {
  handleURLEventRunning_ = false;
  // Taken in a loop, not by recursion: each link that needs no host check ends within its own
  // start, and a long queue of them would otherwise nest one call per link.
  if (endingURLEvents_) return;
  // While this loop runs, a link that finishes synchronously calls endURLEvent again and returns
  // at the guard above. A link that starts a host check sets handleURLEventRunning_ and stops the
  // loop; its later answer calls endURLEvent afresh, which resumes the queue.
  endingURLEvents_ = true;
  while (!handleURLEventRunning_ && !waitingURLEvents_.empty()) {
    hv::AppleEvent next = std::move(waitingURLEvents_.front());
    // Popped before the link starts, so the queue never holds the link being handled.
    waitingURLEvents_.pop_front();
    startURLEvent(next);
  }
  endingURLEvents_ = false;
}

// Checks the host the way DNS names are checked: fewer than 254 characters, and each dot-separated
// label 1 to 63 letters, digits or hyphens with no hyphen at either end. Ports and paths are not
// looked at. Examples: "my-host.local" passes, "a..b" fails on its empty label, "-a.b" fails on
// its leading hyphen, and a trailing dot fails on the empty last label.
bool HVApplication::isValidURL(const std::string& urlString) const {
  std::optional<hv::Url> url = hv::Url::parse(urlString);
  if (!url || !url->host() || url->host()->empty()) return false;
  const std::string& host = *url->host();
  if (host.size() >= 254) return false;

  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    // Each label is a view into host, which lives until the return. Splitting at every dot keeps
    // empty pieces so that the loop below rejects them.
    labels.emplace_back(
        std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Launch parameters that only look like a host name.
  if (labels.size() == 5 && labels[0].starts_with("eyJ")) return false;
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

void HVApplication::isHostAccessibility(const hv::Url& url, std::function<void(bool reachable)> answer) const {
  // Only the response status decides: exactly 200 answers true, and any other status or a failed
  // request answers false. The handle from sendAsync is discarded, so the check cannot be
  // cancelled here.
  hv::HttpRequest request = hv::HttpRequest::head(url.absoluteString(), kHostCheckTimeout);
  // Always answered on the main loop, also when asked before it runs (a launch link while
  // launching): a host that does not answer must not hold the start for the whole time-out.
  (void)hv::HttpClient::shared().sendAsync(std::move(request), hv::RunLoop::main(),
                                           [answer = std::move(answer)](hv::Result<hv::HttpResponse> response) {
                                             answer(response.ok() && response->status == 200);
                                           });
}

// ---- hot keys

void HVApplication::setupQuitKeys() {
  // When no admin quit key is configured, the two built-in quit keys are set. When one is
  // configured they are cleared, so only the configured key quits.
  customKey_ = settings_->hotKey(HVHotKeySlot::AdminQuit);
  if (!customKey_) {
    key1_ = PTHHotKey(kF10KeyCode, kF10Characters, kF10Flags);
    key2_ = PTHHotKey(kQKeyCode, "Q", kQFlags);
  } else {
    // A configured admin quit key replaces the default ones.
    key1_.reset();
    key2_.reset();
  }
  refreshKey_ = settings_->hotKey(HVHotKeySlot::Refresh);
  altRedo_ = settings_->hotKey(HVHotKeySlot::Redo);
  fullScreenAppPickerKey_ = settings_->hotKey(HVHotKeySlot::FullScreenAppPicker);
  emojiKey_ = settings_->hotKey(HVHotKeySlot::Emoji);
}

// Called for every event, as setupQuitKeys is, so changed settings take effect from the next
// event.
void HVApplication::setupHotKeysFromSettings() {
  closeTabKey_ = settings_->hotKey(HVHotKeySlot::CloseTab);
  focusLastTab_ = settings_->hotKey(HVHotKeySlot::FocusLastTab);
  previousTab1_ = settings_->hotKey(HVHotKeySlot::PreviousTab1);
  previousTab2_ = settings_->hotKey(HVHotKeySlot::PreviousTab2);
  nextTab1_ = settings_->hotKey(HVHotKeySlot::NextTab1);
  nextTab2_ = settings_->hotKey(HVHotKeySlot::NextTab2);
  // Relies on the eight focus slots being consecutive in HVHotKeySlot, starting at FocusFirstTab.
  for (int i = 0; i < 8; ++i)
    focusTabKeys_[i] = settings_->hotKey(static_cast<HVHotKeySlot>(static_cast<int>(HVHotKeySlot::FocusFirstTab) + i));
  goingBack1_ = settings_->hotKey(HVHotKeySlot::GoingBack1);
  goingForward_ = settings_->hotKey(HVHotKeySlot::GoingForward);
  reloadTab_ = settings_->hotKey(HVHotKeySlot::ReloadTab);
  zoomIn_ = settings_->hotKey(HVHotKeySlot::ZoomIn);
  zoomOut_ = settings_->hotKey(HVHotKeySlot::ZoomOut);
  resetZoomLevel_ = settings_->hotKey(HVHotKeySlot::ResetZoomLevel);
}

void HVApplication::post(const char* name) { hv::NotificationCenter::defaultCenter().post(name, this); }

bool HVApplication::handleAdminKeys(const hv::Event& event) {
  // Quit keys are tested first, so a combination bound both as a quit key and as another command
  // always quits.
  if (matches(key1_, event) || matches(key2_, event) || matches(customKey_, event)) {
    post(HVApplicationAdminQuitKeysPressedNotification);
    return true;
  }
  if (matches(refreshKey_, event)) {
    post(HVRefreshWebViewNotification);
    return true;
  }
  if (matches(altRedo_, event)) {
    // The redo key posts nothing; it is sent as the redo: action with a null target and sender.
    sendAction("redo:", nullptr, nullptr);
    return true;
  }
  // Swallowed: the full-screen application picker and the emoji palette.
  return matches(fullScreenAppPickerKey_, event) || matches(emojiKey_, event);
}

bool HVApplication::handleTabKeys(const hv::Event& event) {
  if (matches(closeTabKey_, event)) {
    post(HVCloseTabNotification);
    return true;
  }
  if (matches(focusLastTab_, event)) {
    post(HVFocusLastTabNotification);
    return true;
  }
  if (matches(previousTab1_, event) || matchesByKeyCode(previousTab2_, event)) {
    post(HVPreviousTabNotification);
    return true;
  }
  if (matches(nextTab1_, event) || matchesByKeyCode(nextTab2_, event)) {
    post(HVNextTabNotification);
    return true;
  }
  // The first matching slot wins, so a key bound to two slots focuses the lower-numbered tab.
  for (int i = 0; i < 8; ++i) {
    if (matches(focusTabKeys_[i], event)) {
      post(kFocusTabNotifications[i]);
      return true;
    }
  }
  return false;
}

bool HVApplication::handleNavigationKeys(const hv::Event& event) {
  if (matches(goingBack1_, event)) {
    post(HVGoingBack);
    return true;
  }
  if (matches(goingForward_, event)) {
    post(HVGoingForward);
    return true;
  }
  if (matches(reloadTab_, event)) {
    post(HVRefreshWebViewNotification);
    return true;
  }
  return false;
}

bool HVApplication::handleZoomKeys(const hv::Event& event) {
  // Zoom keys pass through unless zoom shortcuts are allowed and the key window's first responder
  // is a web view; with no key window they pass through too.
  if (!settings_->allowZoomKeyboardShortcuts()) return false;
  std::shared_ptr<hv::Window> key = keyWindow();
  if (!key || key->firstResponderKind() != hv::ResponderKind::WebView) return false;
  if (matches(zoomIn_, event)) {
    post(HVZoomIn);
    return true;
  }
  if (matches(zoomOut_, event)) {
    post(HVZoomOut);
    return true;
  }
  if (matches(resetZoomLevel_, event)) {
    post(HVResetZoomLevel);
    return true;
  }
  return false;
}

void HVApplication::sendEvent(const hv::Event& event) {
  // Settings are reloaded before every event, not only key downs.
  setupQuitKeys();
  setupHotKeysFromSettings();
  if (event.type == hv::EventType::KeyDown) {
    // Handlers run in this order and stop at the first match. An unmatched key down, and every
    // other event, goes on to hv::Application::sendEvent.
    if (handleAdminKeys(event) || handleTabKeys(event) || handleNavigationKeys(event) || handleZoomKeys(event)) return;
  }
  hv::Application::sendEvent(event);
}

// ---- entry point

int HVApplicationMain(int argc, char** argv, std::shared_ptr<hv::ApplicationDelegate> delegate) {
  hv::RunLoop::main();  // this thread's loop is the main one
  // Logs the argument count without the program name; an argc of 0 logs 0.
  HVLOG_INFO("Halvane started with {} arguments", argc > 0 ? argc - 1 : 0);

  // Built with the standard settings, so the link handler is registered and the shared instance
  // set before run starts. The object is destroyed when the function returns, and the function
  // answers 0 whatever happened.
  HVApplication app;
  app.setArguments(std::vector<std::string>(argv, argv + argc));
  app.setDelegate(std::move(delegate));
  hv::installTerminationSignalHandlers();
  app.run();
  HVLOG_INFO("Halvane ended");
  return 0;
}
