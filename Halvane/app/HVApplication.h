// The program's application object: it turns the launch link of the program's own URL
// scheme into the custom default URL or the launch parameters, and filters every
// key-down event against the configured hot keys, posting a named notification for each
// recognised command and swallowing the event. It never touches a window itself.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/PTHHotKey.h"
#include "hv/application.h"
#include "hv/url.h"

// Posted on the default centre with the application object as object, without user info.
inline constexpr const char* HVApplicationAdminQuitKeysPressedNotification =
    "HVApplicationAdminQuitKeysPressedNotification";
inline constexpr const char* HVRefreshWebViewNotification = "HVRefreshWebViewNotification";
inline constexpr const char* HVCloseTabNotification = "HVCloseTabNotification";
inline constexpr const char* HVFocusLastTabNotification = "HVFocusLastTabNotification";
inline constexpr const char* HVPreviousTabNotification = "HVPreviousTabNotification";
inline constexpr const char* HVNextTabNotification = "HVNextTabNotification";
inline constexpr const char* HVFocusFirstTabNotification = "HVFocusFirstTabNotification";
inline constexpr const char* HVFocusSecondTabNotification = "HVFocusSecondTabNotification";
inline constexpr const char* HVFocusThirdTabNotification = "HVFocusThirdTabNotification";
inline constexpr const char* HVFocusFourthTabNotification = "HVFocusFourthTabNotification";
inline constexpr const char* HVFocusFifthTabNotification = "HVFocusFifthTabNotification";
inline constexpr const char* HVFocusSixthTabNotification = "HVFocusSixthTabNotification";
inline constexpr const char* HVFocusSeventhTabNotification = "HVFocusSeventhTabNotification";
inline constexpr const char* HVFocusEighthTabNotification = "HVFocusEighthTabNotification";
inline constexpr const char* HVGoingBack = "HVGoingBack";
inline constexpr const char* HVGoingForward = "HVGoingForward";
inline constexpr const char* HVZoomIn = "HVZoomIn";
inline constexpr const char* HVZoomOut = "HVZoomOut";
inline constexpr const char* HVResetZoomLevel = "HVResetZoomLevel";

// The hot keys the application object reads from the settings store.
enum class HVHotKeySlot {
  AdminQuit,
  Refresh,
  Redo,
  FullScreenAppPicker,
  Emoji,
  CloseTab,
  FocusLastTab,
  PreviousTab1,
  PreviousTab2,
  NextTab1,
  NextTab2,
  FocusFirstTab,
  FocusSecondTab,
  FocusThirdTab,
  FocusFourthTab,
  FocusFifthTab,
  FocusSixthTab,
  FocusSeventhTab,
  FocusEighthTab,
  GoingBack1,
  GoingForward,
  ReloadTab,
  ZoomIn,
  ZoomOut,
  ResetZoomLevel,
};

// What the application object reads from and hands to the settings store and the service
// client. The default forwards to HVSettings and HVServiceInterface; tests install their own.
class HVApplicationSettings {
 public:
  virtual ~HVApplicationSettings() = default;
  virtual std::optional<PTHHotKey> hotKey(HVHotKeySlot slot) = 0;
  virtual bool allowZoomKeyboardShortcuts() = 0;
  virtual void setDefaultCustomURL(std::optional<std::string> url) = 0;
  virtual void setParamString(std::optional<std::string> text) = 0;

  static std::shared_ptr<HVApplicationSettings> standard();
};

class HVApplication : public hv::Application {
 public:
  // Registers the launch-link handler ('GURL'/'GURL') and becomes the shared instance.
  explicit HVApplication(std::shared_ptr<HVApplicationSettings> settings = HVApplicationSettings::standard());
  ~HVApplication() override;

  // The instance made last (nullptr before one exists).
  static HVApplication* sharedInstance();

  // True while a launch link is being handled: from its event until its host check has
  // answered and the link is taken or refused (links that came meanwhile included).
  bool isHandleURLEventRunning() const { return handleURLEventRunning_; }
  void handleURLEvent(const hv::AppleEvent& event, hv::AppleEvent& reply);

  // Host checks, also used by the main window.
  bool isValidURL(const std::string& urlString) const;
  // A HEAD request with a 20-second time-out; `answer` gets YES exactly on status 200. Before
  // the main loop runs it is asked in the call; in a handler of the loop it is asked off the
  // loop, and `answer` runs from the loop once the request has ended.
  void isHostAccessibility(const hv::Url& url, std::function<void(bool reachable)> answer) const;

  // The hot-key filter; events it does not consume go on to the responder chain.
  void sendEvent(const hv::Event& event) override;

  // The custom default URL built from the last launch link (nullopt when none).
  const std::optional<hv::Url>& customDefaultURL() const { return customDefaultURL_; }

  static constexpr double kHostCheckTimeout = 20.0;
  // Beyond the time-out, how long a caller waits for a later answer to come back to the loop.
  static constexpr double kHostCheckHandOver = 30.0;

 private:
  void setupQuitKeys();
  void setupHotKeysFromSettings();
  bool handleAdminKeys(const hv::Event& event);
  bool handleTabKeys(const hv::Event& event);
  bool handleNavigationKeys(const hv::Event& event);
  bool handleZoomKeys(const hv::Event& event);
  void post(const char* name);

  // A launch link as far as its host check: the link, the custom URL made of it, and what
  // goes after that URL's path.
  struct LaunchLink {
    std::optional<hv::Url> url;
    std::optional<hv::Url> custom;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  void startURLEvent(const hv::AppleEvent& event);
  void finishURLEvent(const LaunchLink& link, bool notReachable);
  void endURLEvent();

  std::shared_ptr<HVApplicationSettings> settings_;
  bool handleURLEventRunning_ = false;
  std::deque<hv::AppleEvent> waitingURLEvents_;
  bool endingURLEvents_ = false;  // endURLEvent's loop is taking the waiting links
  // Dropped with the object: a host check that answers later finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<hv::Url> customDefaultURL_;

  std::optional<PTHHotKey> key1_, key2_, customKey_;
  std::optional<PTHHotKey> refreshKey_, altRedo_, emojiKey_, fullScreenAppPickerKey_;
  std::optional<PTHHotKey> closeTabKey_, focusLastTab_;
  std::optional<PTHHotKey> previousTab1_, previousTab2_, nextTab1_, nextTab2_;
  std::optional<PTHHotKey> focusTabKeys_[8];
  std::optional<PTHHotKey> goingBack1_, goingForward_, reloadTab_;
  std::optional<PTHHotKey> zoomIn_, zoomOut_, resetZoomLevel_;
};

// Sets up the application object, runs the main run loop until termination, answers 0.
int HVApplicationMain(int argc, char** argv, std::shared_ptr<hv::ApplicationDelegate> delegate = nullptr);
