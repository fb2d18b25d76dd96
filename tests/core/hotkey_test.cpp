/*
 * Tests PTHHotKey, a key combination made of a key code, characters and modifier flags. Events can
 * be matched against it in three ways: by characters and flags, by key code with one widening rule
 * for Option, and as a system key event. Each of the three ignores different low flag bits.
 * Further tests cover the symbol string shown to users, two stored forms (a plain dictionary and a
 * coder form with raw key-code bytes), and how equality, copying and clearing treat the name and
 * empty characters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/PTHHotKey.h"
#include "core/modifier_flag_bits.h"

namespace {

// Builds a key-down event with the given key code, characters and raw modifier flags.
hv::Event key(uint16_t code, std::string chars, uint64_t flags) {
  return hv::Event::keyDown(code, std::move(chars), flags);
}

TEST(PTHHotKey, MatchesEventByCharactersAndHighFlags) {
  // Most cases differ from this key in one way only.
  const PTHHotKey quit(12, "q", kCommand);
  struct Case {
    const char* what;
    hv::Event event;
    bool matches;
  } cases[] = {
      {"same chars and flags", key(12, "q", kCommand), true},
      {"device-dependent bits are ignored", key(12, "q", kCommand | 0x108), true},
      {"key code is not compared", key(99, "q", kCommand), true},
      {"extra shift", key(12, "q", kCommand | kShift), false},
      {"caps lock on", key(12, "q", kCommand | kCapsLock), false},
      {"no modifier", key(12, "q", 0), false},
      {"other characters", key(12, "w", kCommand), false},
      {"flags above 32 bits are cut", key(12, "q", kCommand | (1ull << 40)), true},
  };
  // Each failing case prints its label.
  for (const auto& c : cases) EXPECT_EQ(quit.matchesKeyEvent(c.event), c.matches) << c.what;

  // A key without characters matches nothing, not even an event without characters.
  EXPECT_FALSE(PTHHotKey(0, "", 0).matchesKeyEvent(key(0, "", 0)));
}

// matchesKeyEventByKeyCode compares key codes instead of characters. A key defined as exactly
// Option still matches when Command is also held, but an event without Option does not match.
TEST(PTHHotKey, MatchesByKeyCodeWithOptionWidening) {
  const PTHHotKey optionKey(12, "", kOption);
  EXPECT_TRUE(optionKey.matchesKeyEventByKeyCode(key(12, "x", kOption | kCommand)));
  EXPECT_TRUE(optionKey.matchesKeyEventByKeyCode(key(12, "x", kOption)));
  EXPECT_FALSE(optionKey.matchesKeyEventByKeyCode(key(13, "x", kOption)));
  EXPECT_FALSE(optionKey.matchesKeyEventByKeyCode(key(12, "x", kCommand)));

  // Only a key defined as exactly Option is widened.
  const PTHHotKey commandTab(48, "", kControl | kShift);
  // A Control+Shift key accepts the extra 0x1 bit but not an added Option, and not a missing
  // Shift. The widening applies only to Option-only keys.
  EXPECT_TRUE(commandTab.matchesKeyEventByKeyCode(key(48, "\x19", kControl | kShift | 0x1)));
  EXPECT_FALSE(commandTab.matchesKeyEventByKeyCode(key(48, "\t", kControl | kShift | kOption)));
  EXPECT_FALSE(commandTab.matchesKeyEventByKeyCode(key(48, "\t", kControl)));
}

TEST(PTHHotKey, MatchesSystemKeyEvent) {
  const PTHHotKey k(48, "", kCommand);
  // The system event is compared by key code and flags. The added 0x8 bit is ignored, but an extra
  // Shift makes it fail.
  EXPECT_TRUE(k.matchesKeyCGEvent(hv::SystemKeyEvent{48, kCommand | 0x8}));
  EXPECT_FALSE(k.matchesKeyCGEvent(hv::SystemKeyEvent{49, kCommand}));
  EXPECT_FALSE(k.matchesKeyCGEvent(hv::SystemKeyEvent{48, kCommand | kShift}));
}

// Modifier symbols come first, always in the order Shift, Control, Option, Command, then the
// characters. Function-key characters become names such as F5, F35 or PGDN. Space becomes "Space"
// and return becomes "RET". Function with a plain character gives "fn-x". Other text is shown
// unchanged, and empty characters give an empty string even when Command is set.
TEST(PTHHotKey, DisplayString) {
  struct Case {
    PTHHotKey key;
    std::string expected;
  } cases[] = {
      {PTHHotKey(0, "a", kShift | kCommand), "\u21E7\u2318a"},
      {PTHHotKey(0, "a", kCommand | kOption | kControl | kShift), "\u21E7\u2303\u2325\u2318a"},
      {PTHHotKey(96, "\uF708", kFunction), "F5"},
      {PTHHotKey(111, "\uF726", kFunction | kCommand), "\u2318F35"},
      {PTHHotKey(0, "x", kFunction), "fn-x"},
      {PTHHotKey(0, "\uF700", kFunction), "\u2191"},
      {PTHHotKey(0, "\uF72D", 0), "PGDN"},
      {PTHHotKey(0, " ", kControl), "\u2303Space"},
      {PTHHotKey(0, "\r", 0), "RET"},
      {PTHHotKey(0, "\x7f", 0), "\u232B"},
      {PTHHotKey(0, "\u00e9t", 0), "\u00e9t"},
      {PTHHotKey(0, "", kCommand), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.displayString(), c.expected) << c.key.chars();
}

TEST(PTHHotKey, DictionaryForm) {
  // Encoding writes keyCode, chars and modifierFlags, and decoding that dictionary gives back an
  // equal key.
  PTHHotKey k(109, "\uF70D", 0x8E0000);
  hv::Dictionary d;
  k.encodeWithDictionary(d);
  EXPECT_EQ(d.get("keyCode").intValue(), 109);
  EXPECT_EQ(*d.get("chars").asString(), "\uF70D");
  EXPECT_EQ(d.get("modifierFlags").intValue(), 0x8E0000);
  EXPECT_TRUE(PTHHotKey::initWithDictionary(d).isEqual(k));

  hv::Dictionary noChars;
  PTHHotKey(48, "", kControl).encodeWithDictionary(noChars);
  // Empty characters leave the "chars" entry out of the dictionary.
  EXPECT_FALSE(noChars.contains("chars"));

  // The key code is cut to 16 bits and the flags to 32; a string number is read too.
  hv::Dictionary wide{
      {"keyCode", hv::Value(int64_t{0x10030})}, {"modifierFlags", hv::Value("1048576")}, {"chars", hv::Value("r")}};
  // The key code 0x10030 keeps only its low 16 bits and becomes 0x30. The flags string "1048576"
  // is read as a number equal to kCommand.
  PTHHotKey loaded = PTHHotKey::initWithDictionary(wide);
  EXPECT_EQ(loaded.keyCode(), 0x30);
  EXPECT_EQ(loaded.modifierFlags(), kCommand);
  EXPECT_EQ(loaded.chars(), "r");
}

TEST(PTHHotKey, CoderForm) {
  PTHHotKey k(0x1234, "y", kCommand);
  hv::Dictionary coded;
  // In the coder form, keyCode is stored as two raw bytes, not as a number.
  k.encodeWithCoder(coded);
  const hv::Data* code = coded.get("keyCode").asData();
  ASSERT_NE(code, nullptr);
  ASSERT_EQ(code->size(), 2u);
  uint16_t raw;
  // The bytes are copied into a uint16_t in native byte order, so 0x1234 reads back unchanged.
  std::memcpy(&raw, code->data(), 2);
  EXPECT_EQ(raw, 0x1234);
  EXPECT_TRUE(PTHHotKey::initWithCoder(coded).isEqual(k));

  hv::Dictionary missing{{"modifierFlags", hv::Value(int64_t{kShift})}, {"chars", hv::Value("z")}};
  // A missing keyCode decodes as 0, while the other fields are still read.
  PTHHotKey fromMissing = PTHHotKey::initWithCoder(missing);
  EXPECT_EQ(fromMissing.keyCode(), 0);
  EXPECT_EQ(fromMissing.modifierFlags(), kShift);
}

TEST(PTHHotKey, EqualityCopyAndClear) {
  PTHHotKey a(12, "q", kCommand);
  a.setName("quit");
  // isEqual compares the key code, the characters and the flags, but not the name. Keys with empty
  // characters are never equal, not even to an identical key.
  EXPECT_TRUE(a.isEqual(PTHHotKey(12, "q", kCommand)));
  EXPECT_FALSE(a.isEqual(PTHHotKey(13, "q", kCommand)));
  EXPECT_FALSE(a.isEqual(PTHHotKey(12, "q", kCommand | 1)));
  EXPECT_FALSE(PTHHotKey(12, "", 0).isEqual(PTHHotKey(12, "", 0)));

  // The copy is equal to the original but carries no name.
  PTHHotKey copy = a.copy();
  EXPECT_TRUE(copy.isEqual(a));
  EXPECT_EQ(copy.name(), "");

  PTHHotKey fromEvent;
  // setFromEvent drops flag bit 33, which lies above 32 bits, so the result equals the named key.
  fromEvent.setFromEvent(key(12, "q", (1ull << 33) | kCommand));
  EXPECT_TRUE(fromEvent.isEqual(a));
  // clear() unsets the key and sets its key code and flags to 0.
  fromEvent.clear();
  EXPECT_FALSE(fromEvent.isSet());
  EXPECT_EQ(fromEvent.keyCode(), 0);
  EXPECT_EQ(fromEvent.modifierFlags(), 0u);

  // All four modifiers convert to 0x1B01, and no modifiers convert to 1.
  EXPECT_EQ(PTHHotKey(0, "a", kShift | kOption | kControl | kCommand).hotKeyModifiers(), 0x1B01u);
  EXPECT_EQ(PTHHotKey(0, "a", 0).hotKeyModifiers(), 1u);
}

}  // namespace
