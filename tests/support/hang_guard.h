// Ends a test program that stops making progress, with a message naming where it stopped.
// A test that waits for an event that never comes, or a program that does not exit after its
// tests, would otherwise hold the whole suite until the runner's own time-out.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace hv::test {

// Installs the guard as a test event listener. Each step (a suite's set-up, a test, a suite's
// tear-down, the program's exit) gets `stepSeconds`; HV_TEST_STEP_SECONDS overrides it.
void installHangGuard(int stepSeconds);

// Starts the current step's time again: a test made of many long cases (real processes, one
// after another) calls it after each, so the guard bounds a case that hangs, not the sum of
// the cases on a slow machine. `what` names the step in the guard's message.
void madeProgress(const std::string& what);

// What the guard does when a step runs out: says so with `what`, ends the children the
// tests started (hvtest::ChildProcess) with their process groups, and ends the program at
// once with status 3.
[[noreturn]] void endHungProgram(const std::string& what);

}  // namespace hv::test
