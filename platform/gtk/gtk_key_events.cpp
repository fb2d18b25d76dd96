/*
 * Turns a GTK key press into the program's key-down event: the modifier state becomes flags, the
 * keyval gives a virtual key code, and the event's text is the keyval's character, or a
 * private-use character plus the Function flag for function, arrow and paging keys.
 */
#include "gtk_key_events.h"

#include <glib.h>

#include <optional>
#include <string>

namespace hv::gtk {
namespace {

// The desktop's virtual key codes for the keys of a US layout.
uint16_t virtualKeyCode(guint keyval) {
  static const std::string letters =
      "asdfhgzxcv\x01"
      "bqweryt123465=97-80]ou[ip\x01lj'k;\\,/nm.";
  // Lowercasing makes shifted letters give the same code; only ASCII is looked up in the string,
  // where a character's index is its code and '\x01' fills the unused codes.
  guint lower = gdk_keyval_to_lower(keyval);
  if (lower < 128) {
    auto at = letters.find(static_cast<char>(lower));
    if (at != std::string::npos && letters[at] != '\x01') return static_cast<uint16_t>(at);
  }
  switch (keyval) {
    case GDK_KEY_Return: return 36;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return 48;
    case GDK_KEY_space: return 49;
    case GDK_KEY_grave: return 50;
    case GDK_KEY_BackSpace: return 51;
    case GDK_KEY_Escape: return 53;
    case GDK_KEY_F1: return 122;
    case GDK_KEY_F2: return 120;
    case GDK_KEY_F3: return 99;
    case GDK_KEY_F4: return 118;
    case GDK_KEY_F5: return 96;
    case GDK_KEY_F10: return 109;
    case GDK_KEY_Left: return 123;
    case GDK_KEY_Right: return 124;
    case GDK_KEY_Down: return 125;
    case GDK_KEY_Up: return 126;
    // Keys without a code here get 0xFFFF.
    default: return 0xFFFF;
  }
}

// The private-use characters the desktop gives function and arrow keys.
std::optional<uint32_t> functionKeyCharacter(guint keyval) {
  // F1 to F35 are consecutive keyvals, so F3 gives 0xF704 + 2 = 0xF706.
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35) return 0xF704 + (keyval - GDK_KEY_F1);
  switch (keyval) {
    case GDK_KEY_Up: return 0xF700;
    case GDK_KEY_Down: return 0xF701;
    case GDK_KEY_Left: return 0xF702;
    case GDK_KEY_Right: return 0xF703;
    case GDK_KEY_Home: return 0xF729;
    case GDK_KEY_End: return 0xF72B;
    case GDK_KEY_Page_Up: return 0xF72C;
    case GDK_KEY_Page_Down: return 0xF72D;
    default: return std::nullopt;
  }
}

std::string codePointText(uint32_t c) {
  char buffer[8];
  // g_unichar_to_utf8 writes at most six bytes and returns how many, so the buffer is never
  // overrun.
  return std::string(buffer, static_cast<size_t>(g_unichar_to_utf8(c, buffer)));
}

}  // namespace

uint64_t modifierFlags(guint state) {
  uint64_t flags = 0;
  if (state & GDK_SHIFT_MASK) flags |= ModifierFlag::Shift;
  if (state & GDK_CONTROL_MASK) flags |= ModifierFlag::Control;
  if (state & GDK_MOD1_MASK) flags |= ModifierFlag::Option;
  // Super and Meta both become Command.
  if (state & (GDK_SUPER_MASK | GDK_META_MASK)) flags |= ModifierFlag::Command;
  if (state & GDK_LOCK_MASK) flags |= ModifierFlag::CapsLock;
  return flags;
}

Event keyDownEvent(const GdkEventKey& key) {
  std::string chars;
  // A keyval with no character gives 0, leaving the text empty.
  if (gunichar c = gdk_keyval_to_unicode(key.keyval)) chars = codePointText(c);
  uint64_t flags = modifierFlags(key.state);
  if (std::optional<uint32_t> function = functionKeyCharacter(key.keyval)) {
    // The desktop's own characters and flag for function and arrow keys (the quit keys use F10).
    chars = codePointText(*function);
    flags |= ModifierFlag::Function;
  }
  Event event = Event::keyDown(virtualKeyCode(key.keyval), chars, flags);
  // GDK times are milliseconds, so 1500 becomes 1.5 seconds.
  event.timestamp = key.time / 1000.0;
  return event;
}

}  // namespace hv::gtk
