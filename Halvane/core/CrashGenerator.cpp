/*
 * Chains three calls so the uncaught exception's stack shows each of them.
 */
#include "core/CrashGenerator.h"

void CrashGenerator::throwGenericException() { doSomething(); }

void CrashGenerator::doSomething() { doSomethingElse(); }

void CrashGenerator::doSomethingElse() { throw HVInternalInconsistencyException(); }
