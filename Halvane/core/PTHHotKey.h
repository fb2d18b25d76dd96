// A hot key: virtual key code, the characters of the key without modifiers and the
// modifier flag word, with the event matching the key filters use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/event.h"
#include "hv/value.h"

class PTHHotKey {
 public:
  PTHHotKey() = default;
  PTHHotKey(uint16_t keyCode, std::string chars, uint32_t modifierFlags);

  // Dictionary form: "keyCode", "chars" (left out when there are none), "modifierFlags".
  static PTHHotKey initWithDictionary(const hv::Dictionary& dictionary);
  void encodeWithDictionary(hv::Dictionary& dictionary) const;
  void loadFromDictionary(const hv::Dictionary& dictionary);

  // Keyed-coder form: "keyCode" as 2 raw bytes in host byte order, "modifierFlags" as
  // an integer, "chars" as a string. A missing key code gives 0.
  static PTHHotKey initWithCoder(const hv::Dictionary& coder);
  void encodeWithCoder(hv::Dictionary& coder) const;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

  // Key code, characters ignoring modifiers and the low 32 bits of the flags.
  void setFromEvent(const hv::Event& event);
  void clear();
  bool isSet() const { return !chars_.empty(); }

  // Same characters (ignoring modifiers) and the same flags from bit 16 up; the key
  // code is not compared. A key without characters never matches.
  bool matchesKeyEvent(const hv::Event& event) const;
  // Same key code and the same flags from bit 16 up.
  bool matchesKeyCGEvent(const hv::SystemKeyEvent& event) const;
  // Same key code and the same flags from bit 16 up; a key defined as Option plus a key
  // also matches that key with Option and further modifiers.
  bool matchesKeyEventByKeyCode(const hv::Event& event) const;

  // Modifier glyphs (shift, control, option, command) and the key's name.
  std::string displayString() const;
  // The flags in the older modifier encoding (shift 0x200, option 0x800, control 0x1000,
  // command 0x100, plus the active bit 1).
  uint32_t hotKeyModifiers() const;

  uint16_t keyCode() const { return keyCode_; }
  void setKeyCode(uint16_t keyCode) { keyCode_ = keyCode; }
  // Empty when the key has no characters.
  const std::string& chars() const { return chars_; }
  // Tells the observers of "displayString" and "isSet".
  void setChars(std::string chars);
  uint32_t modifierFlags() const { return modifierFlags_; }
  // Tells the observers of "displayString".
  void setModifierFlags(uint32_t flags);

  // Change observers, told the name of each derived property that changed ("displayString",
  // "isSet") whenever the characters or the flags are set, by any operation. They belong to
  // this object: copies start without any.
  using ChangeObserver = std::function<void(std::string_view property)>;
  int addObserver(ChangeObserver observer);
  void removeObserver(int id);

  // Same key code, flags and characters; keys without characters are never equal.
  bool isEqual(const PTHHotKey& other) const;
  // A new hot key with the same key code, characters and flags (the name is not copied).
  PTHHotKey copy() const;

  std::string description() const;

 private:
  // Not copied with the key.
  struct Observers {
    std::vector<std::pair<int, ChangeObserver>> list;
    int nextId = 1;
    Observers() = default;
    Observers(const Observers&) {}
    Observers& operator=(const Observers&) { return *this; }
  };
  void notify(std::initializer_list<std::string_view> properties) const;

  Observers observers_;
  std::string name_;
  uint16_t keyCode_ = 0;
  std::string chars_;
  uint32_t modifierFlags_ = 0;
};
