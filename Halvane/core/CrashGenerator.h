// Ends the process with an uncaught exception, to try out crash reporting. Nothing in the
// program calls it.
#pragma once

#include <stdexcept>

// What CrashGenerator throws: its text is the internal-inconsistency exception's name.
class HVInternalInconsistencyException : public std::logic_error {
 public:
  HVInternalInconsistencyException() : std::logic_error("NSInternalInconsistencyException") {}
};

class CrashGenerator {
 public:
  // Calls doSomething, which calls doSomethingElse, which throws; left uncaught, the
  // process ends through std::terminate (abort), which prints the exception's text.
  [[noreturn]] static void throwGenericException();
  [[noreturn]] static void doSomething();
  [[noreturn]] static void doSomethingElse();
};
