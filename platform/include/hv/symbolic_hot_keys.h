// The window server's switch for each symbolic hot key (system shortcut), on the
// simulated desktop. The state lives in the home's preferences (domain
// "hv.sim.WindowServer", key "DisabledSymbolicHotKeys": the numbers switched off), so
// that every process of one home sees the same switches; all are on by default.
#pragma once

namespace hv {

bool isSymbolicHotKeyEnabled(int hotKey);
// False when the state could not be written.
bool setSymbolicHotKeyEnabled(int hotKey, bool enabled);

}  // namespace hv
