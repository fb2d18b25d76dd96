// A process-wide implementation of an interface that a backend or a test may replace:
// `class X : public Installable<X>` gives X::shared() and X::install(). The standard one is
// X itself. A reference from shared() is valid until the next install().
#pragma once

#include <memory>
#include <mutex>

namespace hv {

template <typename T>
class Installable {
 public:
  static T& shared() {
    std::lock_guard lock(mutex());
    return *slot();
  }
  // nullptr restores the standard implementation.
  static void install(std::shared_ptr<T> implementation) {
    std::lock_guard lock(mutex());
    slot() = implementation ? std::move(implementation) : std::make_shared<T>();
  }

 private:
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::shared_ptr<T>& slot() {
    static auto* s = new std::shared_ptr<T>(std::make_shared<T>());
    return *s;
  }
};

}  // namespace hv
