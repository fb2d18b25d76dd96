/*
 * Builds the list of hot keys the key filter allows. It starts with fixed editing keys, adds the
 * administrator's quit key from settings when one is set, then adds seven symbolic hot keys read
 * from the system's preferences. An entry missing from those preferences gets a built-in default.
 * An enabled "standard" entry is decoded from its parameters array, and its character is resolved
 * through the function-key table when the entry gives none.
 */
#include "lockdown/HVAllowedHotKeys.h"

#include <array>
#include <exception>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/user_defaults.h"

namespace HVAllowedHotKeys {

namespace {

// Modifier bit masks; a hot key's flags are the bitwise OR of several of these.
constexpr uint32_t kShift = 131072;
constexpr uint32_t kControl = 262144;
constexpr uint32_t kOption = 524288;
constexpr uint32_t kCommand = 1048576;
constexpr uint32_t kFunction = 8388608;

// The code point as UTF-8.
std::string utf8(char32_t c) {
  // Writes one to three bytes, which covers every value passed in this file (table values and
  // single bytes). Example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::optional<int64_t> integerAt(const hv::Array& parameters, size_t index) {
  // An out-of-range index or a null entry both give nothing, so callers fall back to their own
  // defaults.
  if (index >= parameters.size()) return std::nullopt;
  const hv::Value& v = parameters[index];
  if (v.isNull()) return std::nullopt;
  return v.intValue();
}

}  // namespace

// A linear search over the fixed table; a key code that is not listed gives nothing.
std::optional<std::string> hotKeyCharactersForFunctionKeyWithCode(uint16_t keyCode) {
  HVLOG_INFO("_hotKeyCharactersForFunctionKeyWithCode start");
  struct Key {
    uint16_t code;
    char32_t character;
  };
  static constexpr std::array<Key, 27> kKeys{{
      {122, 0xF704}, {120, 0xF705}, {99, 0xF706},  {118, 0xF707}, {96, 0xF708},  {97, 0xF709},  {98, 0xF70A},
      {100, 0xF70B}, {101, 0xF70C}, {109, 0xF70D}, {103, 0xF70E}, {111, 0xF70F}, {105, 0xF710}, {107, 0xF711},
      {113, 0xF712}, {106, 0xF713}, {64, 0xF714},  {79, 0xF715},  {80, 0xF716},  {115, 0xF729}, {116, 0xF72C},
      {119, 0xF72B}, {121, 0xF72D}, {123, 0xF702}, {124, 0xF703}, {125, 0xF701}, {126, 0xF700},
  }};
  for (const Key& key : kKeys)
    if (key.code == keyCode) return utf8(key.character);
  return std::nullopt;
}

std::optional<PTHHotKey> defaultHotKeyForSymbolicKey(const std::string& number) {
  HVLOG_INFO("_defaultHotKeyForSymbolicKey start");
  // The number is compared as a string; numbers outside these seven give nothing.
  if (number == "15") return PTHHotKey(28, "8", kCommand | kOption);
  if (number == "17") return PTHHotKey(24, "=", kCommand | kOption);
  if (number == "19") return PTHHotKey(27, "-", kCommand | kOption);
  if (number == "21") return PTHHotKey(28, "8", kCommand | kOption | kControl);
  if (number == "23") return PTHHotKey(42, "\\", kCommand | kOption);
  if (number == "25") return PTHHotKey(47, ".", kCommand | kOption | kControl);
  if (number == "26") return PTHHotKey(43, ",", kCommand | kOption | kControl);
  return std::nullopt;
}

std::optional<std::vector<PTHHotKey>> createAllowedHotKeys() {
  // Any std::exception from settings or the preferences read drops the whole list rather than
  // returning a partial one.
  try {
    HVLOG_INFO("_createAllowedHotKeys start");
    std::vector<PTHHotKey> keys{
        PTHHotKey(7, "x", kCommand),
        PTHHotKey(8, "c", kCommand),
        PTHHotKey(9, "v", kCommand),
        PTHHotKey(6, "z", kCommand),
        PTHHotKey(6, "z", kCommand | kShift),
        PTHHotKey(6, "y", kCommand),
        PTHHotKey(109, utf8(0xF70D), kFunction | kOption | kControl | kShift),
        PTHHotKey(12, "Q", kControl | kShift),
    };
    if (std::optional<PTHHotKey> admin = HVSettings::settings().adminQuitHotKey()) keys.push_back(*admin);

    std::optional<hv::Dictionary> symbolic =
        hv::UserDefaults("com.apple.symbolichotkeys").dictionaryForKey("AppleSymbolicHotKeys");
    // Keys are appended in this fixed order, after the fixed ones and the admin key.
    for (const char* number : {"15", "23", "19", "17", "25", "26", "21"}) {
      // If the whole dictionary is missing, every number falls back to its default.
      const hv::Dictionary* entry = symbolic ? symbolic->get(number).asDictionary() : nullptr;
      if (!entry) {
        if (std::optional<PTHHotKey> fallback = defaultHotKeyForSymbolicKey(number)) keys.push_back(*fallback);
        continue;
      }
      // An entry that exists but is disabled is dropped, with no default.
      if (!entry->get("enabled").boolValue()) continue;
      const hv::Dictionary* value = entry->get("value").asDictionary();
      if (!value || value->get("type").stringValue() != std::optional<std::string>("standard")) continue;
      const hv::Array* parameters = value->get("parameters").asArray();
      if (!parameters) continue;
      PTHHotKey key;
      // Parameters are laid out as character, key code, modifier flags; a missing code or flags
      // value becomes 0.
      key.setKeyCode(static_cast<uint16_t>(integerAt(*parameters, 1).value_or(0)));
      key.setModifierFlags(static_cast<uint32_t>(integerAt(*parameters, 2).value_or(0)));
      // A missing character is treated like 65535, the value that marks a function key.
      int64_t character = integerAt(*parameters, 0).value_or(65535);
      if (character == 65535) {
        if (auto chars = hotKeyCharactersForFunctionKeyWithCode(key.keyCode())) key.setChars(*chars);
      } else {
        // Only the low byte is kept; for example 0x152 becomes 0x52.
        key.setChars(utf8(static_cast<char32_t>(character & 0xFF)));
      }
      keys.push_back(std::move(key));
    }
    return keys;
  } catch (const std::exception& e) {
    HVLOG_INFO("_createAllowedHotKeys exception - {}", e.what());
    return std::nullopt;
  }
}

}  // namespace HVAllowedHotKeys
