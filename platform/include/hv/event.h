// Input events as the desktop delivers them to the application object: macOS virtual
// key codes, the characters a key produces and the modifier flag word.
#pragma once

#include <cstdint>
#include <string>

namespace hv {

// Modifier flags, device-independent bits 16 to 23 (lower bits are device-dependent).
namespace ModifierFlag {
inline constexpr uint64_t CapsLock = 0x10000;
inline constexpr uint64_t Shift = 0x20000;
inline constexpr uint64_t Control = 0x40000;
inline constexpr uint64_t Option = 0x80000;
inline constexpr uint64_t Command = 0x100000;
inline constexpr uint64_t NumericPad = 0x200000;
inline constexpr uint64_t Help = 0x400000;
inline constexpr uint64_t Function = 0x800000;
inline constexpr uint64_t DeviceIndependentMask = 0xFFFF0000;
}  // namespace ModifierFlag

// A few virtual key codes the program names.
namespace KeyCode {
inline constexpr uint16_t Q = 12;
inline constexpr uint16_t Tab = 48;
inline constexpr uint16_t F10 = 109;
}  // namespace KeyCode

enum class EventType { KeyDown, KeyUp, FlagsChanged, MouseDown, MouseUp, MouseMoved, Other };

// An event of the application's queue.
struct Event {
  EventType type = EventType::Other;
  uint16_t keyCode = 0;
  std::string characters;                   // UTF-8, with modifiers applied
  std::string charactersIgnoringModifiers;  // UTF-8
  uint64_t modifierFlags = 0;
  double timestamp = 0;  // seconds of the monotonic clock; set when the event is posted

  static Event keyDown(uint16_t keyCode, std::string chars, uint64_t flags) {
    Event e;
    e.type = EventType::KeyDown;
    e.keyCode = keyCode;
    e.characters = chars;
    e.charactersIgnoringModifiers = std::move(chars);
    e.modifierFlags = flags;
    return e;
  }
};

// A keyboard event seen by a system-wide event tap: the key-code field and the flags.
struct SystemKeyEvent {
  int64_t keyCode = 0;
  uint64_t flags = 0;
};

}  // namespace hv
