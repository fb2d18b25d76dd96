/*
 * Keeps the simulated window server's symbolic hot keys in user defaults as one array of disabled
 * key numbers, so a key is enabled exactly when its number is absent. The one instance from
 * simulatedSymbolicHotKeys holds no state of its own and reads or rewrites that array on every
 * call.
 */
#include <algorithm>

#include "hv/sim/preference_tools.h"
#include "hv/user_defaults.h"

namespace hv::sim {

namespace {

constexpr const char* kDomain = "hv.sim.WindowServer";
constexpr const char* kKey = "DisabledSymbolicHotKeys";

class SimulatedSymbolicHotKeys final : public SymbolicHotKeys {
 public:
  bool isEnabled(int hotKey) const override {
    Array disabled = UserDefaults(kDomain).arrayForKey(kKey).value_or(Array{});
    return std::none_of(disabled.begin(), disabled.end(),
                        [&](const Value& v) { return v.isInt() && v.intValue() == hotKey; });
  }

  bool setEnabled(int hotKey, bool enabled) override {
    UserDefaults state(kDomain);
    Array disabled;
    // Drops every entry equal to hotKey and every non-integer entry, so repeats collapse. For
    // example, [3, "x", 3, 5] with setEnabled(3, false) becomes [5, 3].
    for (const Value& v : state.arrayForKey(kKey).value_or(Array{}))
      if (v.isInt() && v.intValue() != hotKey) disabled.push_back(v);
    if (!enabled) disabled.push_back(Value(hotKey));
    if (!disabled.empty()) return state.setObject(kKey, Value(std::move(disabled)));
    // Nothing switched off leaves no file, as before the first switch.
    if (!state.removeObject(kKey)) return false;
    // Once the key is gone and it was the domain's last entry, the whole domain is removed. If
    // other entries remain, this reports success.
    return !state.persistentDomain().empty() || state.removePersistentDomain();
  }
};

}  // namespace

SymbolicHotKeys& simulatedSymbolicHotKeys() {
  static SimulatedSymbolicHotKeys* hotKeys = new SimulatedSymbolicHotKeys();  // lives until exit
  return *hotKeys;
}

}  // namespace hv::sim
