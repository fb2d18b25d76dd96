/*
 * Holds a hot key, converts it to and from a dictionary form and a keyed-coder form, matches it
 * against key events and builds its display text. Every change to the characters or flags through
 * setChars or setModifierFlags notifies observers, and loadFromDictionary, setFromEvent and clear
 * all go through them. initWithCoder writes the fields directly and notifies no one.
 */
#include "core/PTHHotKey.h"

#include <fmt/format.h>

#include <cstring>

namespace {

// XOR leaves only the bits that differ, and a result below 0x10000 means bits 16 and up agree. For
// 0x100108 against 0x100000 the XOR is 0x108, so they agree.
bool flagsAgree(uint32_t a, uint32_t b) { return (a ^ b) < 0x10000u; }

// The first code point of a UTF-8 text (0 when empty; malformed bytes read as themselves).
uint32_t firstCodePoint(const std::string& s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // True only when n more bytes exist and each has the 10xxxxxx continuation form.
  auto cont = [&](size_t n) {
    if (s.size() <= n) return false;
    for (size_t i = 1; i <= n; ++i)
      if ((b(i) & 0xC0) != 0x80) return false;
    return true;
  };
  if (c < 0x80) return c;
  // "é", bytes C3 A9, gives (0x03 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0 && cont(1)) return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if ((c & 0xF0) == 0xE0 && cont(2)) return ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  if ((c & 0xF8) == 0xF0 && cont(3))
    return ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  // A truncated or malformed sequence falls back to its lead byte.
  return c;
}

}  // namespace

PTHHotKey::PTHHotKey(uint16_t keyCode, std::string chars, uint32_t modifierFlags)
    : keyCode_(keyCode), chars_(std::move(chars)), modifierFlags_(modifierFlags) {}

PTHHotKey PTHHotKey::initWithDictionary(const hv::Dictionary& dictionary) {
  PTHHotKey key;
  key.loadFromDictionary(dictionary);
  return key;
}

void PTHHotKey::encodeWithDictionary(hv::Dictionary& dictionary) const {
  dictionary.set("keyCode", hv::Value(static_cast<int64_t>(keyCode_)));
  if (!chars_.empty()) dictionary.set("chars", hv::Value(chars_));
  dictionary.set("modifierFlags", hv::Value(static_cast<int64_t>(modifierFlags_)));
}

void PTHHotKey::loadFromDictionary(const hv::Dictionary& dictionary) {
  // The cast keeps only the low 16 bits of the stored integer.
  keyCode_ = static_cast<uint16_t>(dictionary.get("keyCode").intValue());
  const std::string* chars = dictionary.get("chars").asString();
  setChars(chars ? *chars : std::string());
  setModifierFlags(static_cast<uint32_t>(dictionary.get("modifierFlags").intValue()));
}

void PTHHotKey::setChars(std::string chars) {
  chars_ = std::move(chars);
  // The characters decide both the display text and whether the key is set.
  notify({"displayString", "isSet"});
}

void PTHHotKey::setModifierFlags(uint32_t flags) {
  modifierFlags_ = flags;
  notify({"displayString"});
}

int PTHHotKey::addObserver(ChangeObserver observer) {
  // Ids start at 1 and only grow, so an id is never reused within one object.
  const int id = observers_.nextId++;
  observers_.list.emplace_back(id, std::move(observer));
  return id;
}

void PTHHotKey::removeObserver(int id) {
  std::erase_if(observers_.list, [id](const auto& entry) { return entry.first == id; });
}

void PTHHotKey::notify(std::initializer_list<std::string_view> properties) const {
  if (observers_.list.empty()) return;
  const auto snapshot = observers_.list;  // an observer may remove itself
  // Each property is sent to every observer in turn. An observer removed during this round still
  // receives the rest of it from the snapshot.
  for (std::string_view property : properties)
    for (const auto& [id, observer] : snapshot) observer(property);
}

PTHHotKey PTHHotKey::initWithCoder(const hv::Dictionary& coder) {
  PTHHotKey key;
  const hv::Data* code = coder.get("keyCode").asData();
  // Data shorter than two bytes leaves the key code at 0.
  if (code && code->size() >= sizeof(uint16_t)) std::memcpy(&key.keyCode_, code->data(), sizeof(uint16_t));
  key.modifierFlags_ = static_cast<uint32_t>(coder.get("modifierFlags").intValue());
  const std::string* chars = coder.get("chars").asString();
  if (chars) key.chars_ = *chars;
  return key;
}

void PTHHotKey::encodeWithCoder(hv::Dictionary& coder) const {
  hv::Data code(sizeof(uint16_t));
  std::memcpy(code.data(), &keyCode_, sizeof(uint16_t));
  coder.set("keyCode", hv::Value(std::move(code)));
  coder.set("modifierFlags", hv::Value(static_cast<int64_t>(modifierFlags_)));
  if (!chars_.empty()) coder.set("chars", hv::Value(chars_));
}

void PTHHotKey::setFromEvent(const hv::Event& event) {
  // The key code affects no derived property, so it is set without notification.
  keyCode_ = event.keyCode;
  setChars(event.charactersIgnoringModifiers);
  setModifierFlags(static_cast<uint32_t>(event.modifierFlags));
}

void PTHHotKey::clear() {
  keyCode_ = 0;
  setChars({});
  setModifierFlags(0);
}

bool PTHHotKey::matchesKeyEvent(const hv::Event& event) const {
  if (chars_.empty() || event.charactersIgnoringModifiers != chars_) return false;
  return flagsAgree(modifierFlags_, static_cast<uint32_t>(event.modifierFlags));
}

bool PTHHotKey::matchesKeyCGEvent(const hv::SystemKeyEvent& event) const {
  return event.keyCode == keyCode_ && flagsAgree(modifierFlags_, static_cast<uint32_t>(event.flags));
}

bool PTHHotKey::matchesKeyEventByKeyCode(const hv::Event& event) const {
  if (event.keyCode != keyCode_) return false;
  const auto flags = static_cast<uint32_t>(event.modifierFlags);
  if (flagsAgree(modifierFlags_, flags)) return true;
  // With key Option+K and event Option+Shift+K on the same key code, the flags disagree, but this
  // fallback still matches.
  return (flags & hv::ModifierFlag::Option) != 0 &&
         (modifierFlags_ & hv::ModifierFlag::DeviceIndependentMask) == hv::ModifierFlag::Option;
}

std::string PTHHotKey::displayString() const {
  // An unset key shows nothing, even when it has modifiers.
  if (!isSet()) return std::string();
  std::string out;
  if (modifierFlags_ & hv::ModifierFlag::Shift) out += "\u21E7";
  if (modifierFlags_ & hv::ModifierFlag::Control) out += "\u2303";
  if (modifierFlags_ & hv::ModifierFlag::Option) out += "\u2325";
  if (modifierFlags_ & hv::ModifierFlag::Command) out += "\u2318";
  const uint32_t c = firstCodePoint(chars_);
  // Named keys replace the characters; any other code point falls through.
  switch (c) {
    case 3: return out + "ENT";
    case 9: return out + "TAB";
    case 13: return out + "RET";
    case 27: return out + "ESC";
    case 32: return out + "Space";
    case 127: return out + "\u232B";
    case 0xF700: return out + "\u2191";
    case 0xF701: return out + "\u2193";
    case 0xF702: return out + "\u2190";
    case 0xF703: return out + "\u2192";
    case 0xF729: return out + "HOME";
    case 0xF72B: return out + "END";
    case 0xF72C: return out + "PGUP";
    case 0xF72D: return out + "PGDN";
    default: break;
  }
  if (modifierFlags_ & hv::ModifierFlag::Function) {
    // 0xF704 shows as F1 and 0xF70F as F12. Without the Function flag these codes show as their
    // raw characters.
    if (c >= 0xF704 && c <= 0xF726) return out + fmt::format("F{}", c - 0xF703);
    // Any other character under Function shows the full characters after "fn-".
    return out + "fn-" + chars_;
  }
  return out + chars_;
}

uint32_t PTHHotKey::hotKeyModifiers() const {
  // Shift plus Command gives 1 | 0x200 | 0x100 = 0x301.
  uint32_t result = 1;
  if (modifierFlags_ & hv::ModifierFlag::Shift) result |= 0x200;
  if (modifierFlags_ & hv::ModifierFlag::Option) result |= 0x800;
  if (modifierFlags_ & hv::ModifierFlag::Control) result |= 0x1000;
  if (modifierFlags_ & hv::ModifierFlag::Command) result |= 0x100;
  return result;
}

bool PTHHotKey::isEqual(const PTHHotKey& other) const {
  // Because non-empty characters are required, two cleared keys are unequal, and an unset key is
  // not equal even to itself.
  return keyCode_ == other.keyCode_ && modifierFlags_ == other.modifierFlags_ && !chars_.empty() &&
         chars_ == other.chars_;
}

// Built through the constructor, so the copy starts with no observers and no name.
PTHHotKey PTHHotKey::copy() const { return PTHHotKey(keyCode_, chars_, modifierFlags_); }

std::string PTHHotKey::description() const {
  // The text includes the object's address, so a copy describes itself differently.
  return fmt::format("<PTHHotKey: {}>\t{}", static_cast<const void*>(this), displayString());
}
