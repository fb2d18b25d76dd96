// The page's vocabulary: one row per page-visible name (or per path where a name reaches a
// different method on another path), with the paths it exists on, its legacy selector, how
// its arguments are read and what it answers. The bridge handlers, the legacy name table and
// the prompt dispatch are all read from here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/value.h"
#include "services/HVPageServices.h"

class HVJavaScriptAccessible;

// The call paths. The prompt path of a tab window knows fewer names than the main window's.
enum HVPagePath : unsigned {
  kPathLegacy = 1,
  kPathBridge = 2,
  kPathPrompt = 4,
  kPathTabPrompt = 8,
};

// Which web view a prompt came from.
enum class HVPromptOrigin { MainView, HiddenView, PopupView, TabView };

// How the prompt path writes a result, beyond its kind.
enum class HVPromptForm {
  Auto,         // text as it is, whole numbers in decimal, truth values 1/0, others "%.2f"
  Empty,        // always the empty text
  TwoDecimals,  // a whole number written as a floating value with two decimals
};

// What a page method gave back.
struct HVPageResult {
  enum class Kind { None, Text, Bool, Int32, Int64, Real, Json, Deferred };
  Kind kind = Kind::None;
  std::optional<std::string> text;
  int64_t integer = 0;
  double real = 0;
  hv::Value json;
  // Legacy engine: the script exception the call throws into the page.
  std::optional<std::string> exception;

  static HVPageResult none() { return {}; }
  // The call answers later: through the bridge's response block it keeps, once per event; or
  // once, through HVPageCall::answerLater.
  static HVPageResult deferred() { return of(Kind::Deferred); }
  static HVPageResult ofText(std::optional<std::string> text) {
    HVPageResult r = of(Kind::Text);
    r.text = std::move(text);
    return r;
  }
  static HVPageResult ofBool(bool value) { return ofInteger(Kind::Bool, value ? 1 : 0); }
  static HVPageResult ofInt32(int32_t value) { return ofInteger(Kind::Int32, value); }
  static HVPageResult ofInt64(int64_t value) { return ofInteger(Kind::Int64, value); }
  static HVPageResult ofReal(double value) {
    HVPageResult r = of(Kind::Real);
    r.real = value;
    return r;
  }
  static HVPageResult ofJson(hv::Value value) {
    HVPageResult r = of(Kind::Json);
    r.json = std::move(value);
    return r;
  }

 private:
  static HVPageResult of(Kind kind) {
    HVPageResult r;
    r.kind = kind;
    return r;
  }
  static HVPageResult ofInteger(Kind kind, int64_t value) {
    HVPageResult r = of(kind);
    r.integer = value;
    return r;
  }
};

// A parameter position. The bridge reads some parameters from the end of the page's list;
// the other paths read parameter n at position n.
struct HVPageArg {
  int ordinal = 0;
  bool bridgeReadsLast = false;
  HVPageArg(int n) : ordinal(n) {}  // NOLINT: plain positions read naturally in the table
  HVPageArg(int n, bool last) : ordinal(n), bridgeReadsLast(last) {}
};
inline HVPageArg lastArg(int ordinal) { return {ordinal, true}; }

// One call of a page method, with the arguments as its path delivered them.
struct HVPageCall {
  HVPageCall(HVJavaScriptAccessible& object, HVPagePath path, const hv::Array& arguments,
             const hv::Value* request = nullptr, HVBridgeResponse respond = {})
      : object(object), path(path), arguments(arguments), request(request), respond(std::move(respond)) {}

  HVJavaScriptAccessible& object;
  HVPagePath path;
  // The page's arguments: bridge "params", prompt pieces (or the whole default text),
  // legacy arguments.
  const hv::Array& arguments;
  // Bridge only: the request object and the response block.
  const hv::Value* request = nullptr;
  HVBridgeResponse respond;
  HVPromptOrigin origin = HVPromptOrigin::MainView;
  // Prompt only: closes the pop-up window the prompt came from.
  std::function<void()> closeInitiatingPopup;
  // The answer of a call that answers later, once, on the main thread, written as one given
  // at once would be (every path sets it: the page may be gone by then, and the answer goes
  // nowhere).
  std::function<void(const HVPageResult&)> answerLater;
  // Set by a call that will answer through answerLater: the bridge holds the page's later
  // calls until it has (the other paths' pages wait in the call).
  bool answersLater = false;
  // For a call that answers later with no result: answers when called.
  std::function<void()> answerWhenDone() const;

  // Missing arguments read as null (bridge, legacy) or the empty text (prompt pieces).
  const hv::Value& value(HVPageArg arg) const;
  // Text: a string as it is, numbers and truth values as the page writes them, arrays and
  // objects as JSON, null empty.
  std::string text(HVPageArg arg) const;
  // "%@": the description, "(null)" for a missing argument.
  std::string described(HVPageArg arg) const;
  // Numbers and truth values with the Foundation string conversions; 32-bit values clamp.
  int32_t int32(HVPageArg arg) const;
  int64_t int64(HVPageArg arg) const;
  bool flag(HVPageArg arg) const;

  HVPageDataServices& data() const;
  HVPageApplicationServices& applications() const;
  HVPageSystemServices& system() const;
  HVPageMediaServices& media() const;
  HVPageControls& controls() const;
};

struct HVPageName {
  const char* name;
  unsigned paths;  // HVPagePath bits; 0 for legacy table rows that no method implements
  // The selector the legacy engine shows under `name`; nullptr when not on that path.
  const char* legacySelector;
  // Parameters the method takes; a prompt with two or more reads its default text cut at
  // "$$", with one the whole default text.
  int arity;
  HVPromptForm promptForm;
  HVPageResult (*call)(HVPageCall&);
};

// Every row, in a fixed order.
const std::vector<HVPageName>& HVPageVocabulary();
// The row that serves `name` on `path`, nullptr when the name does not exist there.
const HVPageName* HVPageNameFor(std::string_view name, HVPagePath path);
// The legacy page name of a selector (the table's), nullopt when the table has none.
std::optional<std::string> HVLegacyNameForSelector(std::string_view selector);
