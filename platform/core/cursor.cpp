/*
 * Remembers the last cursor set, in a never-freed global under a mutex, and forwards it to the
 * current desktop backend; current() returns a copy.
 */
#include "hv/cursor.h"

#include <mutex>

#include "hv/desktop_backend.h"

namespace hv {
namespace {

std::mutex& cursorMutex() {
  static auto* m = new std::mutex;
  return *m;
}
Cursor& shownCursor() {
  static auto* c = new Cursor;
  return *c;
}

}  // namespace

Cursor Cursor::current() {
  std::lock_guard lock(cursorMutex());
  return shownCursor();
}

void Cursor::set() const {
  {
    std::lock_guard lock(cursorMutex());
    shownCursor() = *this;
  }
  DesktopBackend::current().setCursor(*this);
}

}  // namespace hv
