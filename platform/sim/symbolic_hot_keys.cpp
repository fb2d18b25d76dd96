#include "hv/symbolic_hot_keys.h"

#include <algorithm>

#include "hv/user_defaults.h"

namespace hv {

namespace {
constexpr const char* kDomain = "hv.sim.WindowServer";
constexpr const char* kKey = "DisabledSymbolicHotKeys";
}  // namespace

bool isSymbolicHotKeyEnabled(int hotKey) {
  UserDefaults state(kDomain);
  Array disabled = state.arrayForKey(kKey).value_or(Array{});
  return std::none_of(disabled.begin(), disabled.end(),
                      [&](const Value& v) { return v.isInt() && v.intValue() == hotKey; });
}

bool setSymbolicHotKeyEnabled(int hotKey, bool enabled) {
  UserDefaults state(kDomain);
  Array disabled;
  for (const Value& v : state.arrayForKey(kKey).value_or(Array{}))
    if (v.isInt() && v.intValue() != hotKey) disabled.push_back(v);
  if (!enabled) disabled.push_back(Value(hotKey));
  return disabled.empty() ? state.removeObject(kKey) : state.setObject(kKey, Value(std::move(disabled)));
}

}  // namespace hv
