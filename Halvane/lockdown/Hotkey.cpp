/*
 * Turns each key-down event that reaches the program into a readable combination such as "Command
 * + Shift + q" and reports every combination the allowed list does not contain.
 * startMonitoringHotkeys installs one local key-down monitor that hands each event to
 * handleKeyPress and then passes the event on unchanged. handleKeyPress rebuilds keyCombination_
 * and, for a combination that is not allowed, calls handleHotkeyCombinationDetected, which sends
 * keyCombination_ as it then stands. A second delivery of an event with the same timestamp is
 * dropped.
 */
#include "lockdown/Hotkey.h"

#include <algorithm>

#include "core/HVSettings.h"
#include "hv/application.h"
#include "hv/system_log.h"
#include "lockdown/HVPageReport.h"

namespace {

// Maps hardware key codes to the names used in combinations, and two codes can share a name: 36
// and 76 both give "Return". nullptr means the key is named by its characters instead.
const char* keyName(uint16_t keyCode) {
  switch (keyCode) {
    case 36:
    case 76: return "Return";
    case 48: return "Tab";
    case 49: return "Space";
    case 51:
    case 117: return "Delete";
    case 53: return "Escape";
    case 122: return "F1";
    case 120: return "F2";
    case 99: return "F3";
    case 118: return "F4";
    case 96: return "F5";
    case 97: return "F6";
    case 98: return "F7";
    case 100: return "F8";
    case 101: return "F9";
    case 109: return "F10";
    case 103: return "F11";
    case 111: return "F12";
    // Home, End, Page Up and Page Down come from Function with an arrow on a laptop.
    case 123:
    case 115: return "Left Arrow";
    case 124:
    case 119: return "Right Arrow";
    case 126:
    case 116: return "Up Arrow";
    case 125:
    case 121: return "Down Arrow";
    default: return nullptr;
  }
}

// Whether the first character (UTF-8) is below 255: typed text rather than a special key.
bool isOrdinaryCharacter(const std::string& chars) {
  // Empty text counts as ordinary, so a Shift-only press with no characters is not reported.
  if (chars.empty()) return true;
  const auto lead = static_cast<unsigned char>(chars[0]);
  if (lead < 0x80) return true;
  if ((lead == 0xC2 || lead == 0xC3) && chars.size() > 1) {
    // Decodes a two-byte sequence. "é" (C3 A9) gives (3 << 6) | 0x29 = 233, which is ordinary; C3
    // BF gives 255, which is not.
    const unsigned codePoint = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(chars[1]) & 0x3F);
    return codePoint < 255;
  }
  return false;
}

bool listContains(const hv::Value& list, const std::string& name) {
  const hv::Array* items = list.asArray();
  // A settings value that is not an array allows nothing, so every combination is reported.
  // Matching is exact and case-sensitive.
  if (!items) return false;
  return std::any_of(items->begin(), items->end(),
                     [&](const hv::Value& item) { return item.isString() && *item.asString() == name; });
}

}  // namespace

Hotkey& Hotkey::sharedInstance() {
  // Never deleted, so the monitor closure that captures this stays valid.
  static auto* instance = new Hotkey();  // lives until exit
  return *instance;
}

void Hotkey::startMonitoringHotkeys() {
  // One monitor per process: each would see the same event.
  if (monitoring_) return;
  hv::Application* application = hv::Application::shared();
  // Without an application, nothing is installed and monitoring_ stays false, so a later call can
  // try again.
  if (!application) return;
  monitoring_ = true;
  application->addLocalMonitorForKeyDown([this](const hv::Event& event) -> std::optional<hv::Event> {
    handleKeyPress(event);
    return event;
  });
}

void Hotkey::resetForTesting() {
  keyCombination_.clear();
  lastEventTimestamp_.reset();
  monitoring_ = false;
}

void Hotkey::handleKeyPress(const hv::Event& event) {
  // An optional with no value never equals a timestamp, so the first event always passes.
  if (event.timestamp == lastEventTimestamp_) return;
  lastEventTimestamp_ = event.timestamp;

  namespace Flag = hv::ModifierFlag;
  const uint64_t flags = event.modifierFlags;
  keyCombination_.clear();
  if (flags & Flag::Command) keyCombination_ += "Command + ";
  if (flags & Flag::Option) keyCombination_ += "Option + ";
  if (flags & Flag::Control) keyCombination_ += "Control + ";
  if (flags & Flag::Shift) keyCombination_ += "Shift + ";
  if (flags & Flag::Function) keyCombination_ += "Function + ";

  // A named key is appended even with no modifier (plain "Escape"), but the held check below drops
  // that case. An unnamed key pressed without modifiers leaves the combination empty.
  if (const char* name = keyName(event.keyCode))
    keyCombination_ += name;
  else if (!keyCombination_.empty())
    keyCombination_ += event.charactersIgnoringModifiers;

  const hv::Value allowed = HVSettings::settings().AllowedHotKeys();
  const bool ordinary = isOrdinaryCharacter(event.charactersIgnoringModifiers);
  const uint64_t held = flags & (Flag::Command | Flag::Option | Flag::Control | Flag::Shift | Flag::Function);
  if (held == 0 || keyCombination_.empty()) return;
  // Shift with "A" returns here. So does Shift + Tab when its characters are a plain tab, since
  // any character below 0x80 counts as typing.
  if (held == Flag::Shift && ordinary) return;  // shifted typing

  if (listContains(allowed, keyCombination_)) {
    hv::SystemLog::log("Allowed combination");
  } else {
    hv::SystemLog::log("Not Allowed hotkey: {}", keyCombination_);
    handleHotkeyCombinationDetected();
  }
}

// Reports keyCombination_ as the last handleKeyPress left it, so this must run after that call has
// built it.
void Hotkey::handleHotkeyCombinationDetected() {
  hv::Dictionary payload;
  payload.set("errorType", hv::Value(3));
  payload.set("hotkey", keyCombination_);
  payload.set("datetime", HVPageReport::currentDateTimeString());
  hv::Value value(std::move(payload));
  hv::SystemLog::log("Error details: {}", value.toJSON());
  HVPageReport::toErrorCallbacks(value);
}
