// The page's tab interface: checks the page's tab configuration, keeps whether the tab
// layout is up and the nine event callbacks, hands the work to the current window, and
// answers in the form of the path the page called on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hv/value.h"
#include "services/HVPageServices.h"

class HVTabPageObject;

// One answer of a tab call, before it takes the form of its path.
struct HVTabAnswer {
  enum class Kind { None, Success, Exception, ExceptionReject, PromiseResolve, PromiseReject };
  Kind kind = Kind::None;
  std::string text;
  // The prompt path's text: the result prefix and the text; nullopt for no answer.
  std::optional<std::string> prefixed() const;
};

// The nine tab events, in the order of their page names.
enum class HVTabEvent {
  Created,
  Closed,
  MaxLimitReached,
  Focus,
  Blur,
  Resized,
  Navigation,
  UrlLoaded,
  NavigationBlocked,
  Count
};
// The page's name of an event ("TabCreated" ...).
const char* HVTabEventName(HVTabEvent event);

class HVPageTabInterface {
 public:
  // What the legacy engine needs of its page: a script evaluated in the main frame (the
  // promises), and a kept page function called with a JSON text. Set by the legacy window.
  struct LegacyScripting {
    std::function<hv::Value(const std::string& script)> evaluate;
    std::function<void(const hv::Value& function, const std::string& json)> call;
  };

  HVTabAnswer startTabUI(const hv::Value& configuration);
  // `tab`: the calling tab's script object, nullptr for the page itself.
  HVTabAnswer addTab(const hv::Value& request, HVTabPageObject* tab = nullptr);
  HVTabAnswer getTabs();
  HVTabAnswer closeTab(const std::string& tabID);
  // The legacy engine drops the event callbacks with the layout; the WK-style one keeps them.
  HVTabAnswer endTabUI(bool dropCallbacks = false);
  void addTabEventListener(const std::string& event, HVBridgeResponse callback);
  void addTabEventListener(const std::string& event, const hv::Value& pageFunction);
  // The controller's events: the kept callback of the event gets the payload as JSON text.
  void makeTabEvent(HVTabEvent event, const hv::Dictionary& payload);

  void setLegacyScripting(LegacyScripting scripting) { legacy_ = std::move(scripting); }
  // The legacy engine's form of an answer: a thrown reason, or the promise its script makes.
  struct LegacyForm {
    hv::Value value;
    std::optional<std::string> exception;
  };
  LegacyForm legacyForm(const HVTabAnswer& answer) const;

  bool startTabUICalled() const { return startTabUICalled_; }
  int32_t sizePercentage() const { return sizePercentage_; }
  int32_t minDriverSizePercentage() const { return minDriverSizePercentage_; }
  bool hasCallback(HVTabEvent event) const;

  // The page's value as a dictionary: an object as it is, a text parsed as JSON; anything
  // else (or unparsable text) gives an empty dictionary.
  static hv::Dictionary scriptObjectToJson(const hv::Value& value);
  // Pretty-printed JSON with "\/" written as "/".
  static std::string jsonText(const hv::Value& value);

 private:
  struct Callback {
    HVBridgeResponse block;
    hv::Value pageFunction;
    bool kept() const { return block || !pageFunction.isNull(); }
  };
  std::optional<std::string> validateTabConfig(const hv::Dictionary& configuration);

  int32_t sizePercentage_ = 0;
  int32_t minDriverSizePercentage_ = 0;
  hv::Value tabPanePosition_;
  hv::Value tabOrientation_;
  hv::Value tabLimitBehavior_;
  bool startTabUICalled_ = false;
  Callback callbacks_[static_cast<int>(HVTabEvent::Count)];
  LegacyScripting legacy_;
};
