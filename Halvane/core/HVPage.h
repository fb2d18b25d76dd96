// What the foundation asks of the page's script object. The object itself lives in the
// scripting layer above (HVJavaScriptAccessible), which registers the shared one here and
// how to make a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hv/value.h"

class HVPage {
 public:
  virtual ~HVPage() = default;

  // The result identifier the page last set, "0" when none was set.
  virtual std::string getResultID() const = 0;
  // The exit description of a code as JSON text; empty when there is none to give.
  virtual std::string exitDescriptionForCode(int32_t code) = 0;
  // Hands the parsed exit description to the page's exit callbacks.
  virtual void makeRegisterExitCallbacks(const hv::Value& exitDescription) = 0;
  // Hands the network dictionary to the page's network callbacks.
  virtual void makeRegisterNetworkCallback(const hv::Value& network) {}
  // Keeps the session properties the service sent.
  virtual void setSessionProperties(const std::string& text) = 0;
  // Later events for the callbacks the page registered: findings of the lockdown's
  // watchers and power changes. The page object calls every callback of the kind.
  virtual void makeRegisterErrorCallBack(const hv::Value& payload) { (void)payload; }
  virtual void makeRegisterPowerCallBack(const hv::Value& payload) { (void)payload; }

  // The shared page object, or nullptr while none was set.
  static std::shared_ptr<HVPage> current();
  static void setCurrent(std::shared_ptr<HVPage> page);
  // A new page object (nullptr when the scripting layer registered no maker).
  static std::shared_ptr<HVPage> makeNew();
  static void setMaker(std::function<std::shared_ptr<HVPage>()> maker);
};
