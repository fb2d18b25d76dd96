// Argument reading shared by every path: positions, missing arguments and the Foundation
// conversions.
#include <algorithm>
#include <limits>

#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageVocabulary.h"

namespace {

// Allocated once and never freed, so returned references stay valid for the whole run.
const hv::Value& emptyText() {
  static const auto* empty = new hv::Value(std::string());
  return *empty;
}

}  // namespace

// A missing argument reads as "" on the prompt paths and as null elsewhere. For example, with two
// arguments, ordinal 2 or -1 is missing. On the bridge path with bridgeReadsLast, the last
// argument is used whatever the ordinal.
const hv::Value& HVPageCall::value(HVPageArg arg) const {
  const bool prompt = path == kPathPrompt || path == kPathTabPrompt;
  const hv::Value& missing = prompt ? emptyText() : hv::Value::null();
  if (path == kPathBridge && arg.bridgeReadsLast) return arguments.empty() ? missing : arguments.back();
  if (arg.ordinal < 0 || static_cast<size_t>(arg.ordinal) >= arguments.size()) return missing;
  return arguments[static_cast<size_t>(arg.ordinal)];
}

// null, and any other type not listed, gives an empty string.
std::string HVPageCall::text(HVPageArg arg) const {
  const hv::Value& v = value(arg);
  if (v.isString()) return *v.asString();
  // As the page's own String() and JSON.stringify() write them, so every path passes the same text.
  if (v.isBool()) return *v.asBool() ? "true" : "false";
  if (v.isNumber()) return v.description();
  if (v.isArray() || v.isDictionary()) return v.toJSON();
  return {};
}

std::string HVPageCall::described(HVPageArg arg) const {
  const hv::Value& v = value(arg);
  // Unlike text(), null is written as "(null)".
  return v.isNull() ? "(null)" : v.description();
}

// Saturates instead of wrapping: 3000000000 gives 2147483647, and -3000000000 gives -2147483648.
int32_t HVPageCall::int32(HVPageArg arg) const {
  const int64_t v = value(arg).intValue();
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t HVPageCall::int64(HVPageArg arg) const { return value(arg).intValue(); }
bool HVPageCall::flag(HVPageArg arg) const { return value(arg).boolValue(); }

// Captures answerLater as it is now. Running the result sends a None answer, and does nothing when
// no later answer was set up.
std::function<void()> HVPageCall::answerWhenDone() const {
  return [answer = answerLater] {
    if (answer) answer(HVPageResult::none());
  };
}

// Each accessor dereferences the service pointer without a check.
HVPageDataServices& HVPageCall::data() const { return *object.services().data; }
HVPageApplicationServices& HVPageCall::applications() const { return *object.services().applications; }
HVPageSystemServices& HVPageCall::system() const { return *object.services().system; }
HVPageMediaServices& HVPageCall::media() const { return *object.services().media; }
HVPageControls& HVPageCall::controls() const { return *object.services().controls; }
