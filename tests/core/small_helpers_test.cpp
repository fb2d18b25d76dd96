// Hot-key change notices, the symbol look-up and the crash generator.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/CrashGenerator.h"
#include "core/PTHHotKey.h"
#include "core/SymbolLookup.h"
#include "hv/event.h"

namespace {

// setChars notifies displayString and isSet, setModifierFlags notifies only displayString, and
// clear notifies displayString, isSet and displayString again. Observers stay with their key:
// neither a copy-constructed key nor copy() notifies them. After removeObserver with the id from
// addObserver, nothing reaches them.
TEST(PTHHotKeyObservers, ToldOfDerivedPropertiesOnEveryChangeButNotInCopies) {
  PTHHotKey key(12, "q", 0x100000);
  std::vector<std::string> told;
  const int id = key.addObserver([&](std::string_view property) { told.emplace_back(property); });

  key.setChars("w");
  EXPECT_EQ(told, (std::vector<std::string>{"displayString", "isSet"}));
  told.clear();
  key.setModifierFlags(0x20000);
  EXPECT_EQ(told, (std::vector<std::string>{"displayString"}));
  told.clear();
  key.clear();  // both change
  EXPECT_EQ(told, (std::vector<std::string>{"displayString", "isSet", "displayString"}));

  told.clear();
  PTHHotKey copied = key;
  copied.setChars("x");
  key.copy().setChars("y");
  EXPECT_TRUE(told.empty());

  key.removeObserver(id);
  key.setChars("z");
  EXPECT_TRUE(told.empty());
}

TEST(SymbolLookup, FindsExportedFunctionsByTheirUnderscoredName) {
  using Cos = double (*)(double);
  // The underscored name finds the C function cos, as its value of 1.0 at 0 shows.
  auto cosine = reinterpret_cast<Cos>(lookupSymbolInLibrary("libm.so.6", "_cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_NE(lookupSymbolInLoadedLibrary("libc.so.6", "_getpid"), nullptr);
  EXPECT_EQ(lookupSymbolInLibrary("libm.so.6", "_no_such_function"), nullptr);
  // An unknown library gives null from both the loading form and the already-loaded form.
  for (auto* find : {&lookupSymbolInLibrary, &lookupSymbolInLoadedLibrary})
    EXPECT_EQ(find("libno-such-library.so.9", "_f"), nullptr);
}

TEST(CrashGeneratorDeathTest, AnUncaughtExceptionEndsTheProcessWithItsName) {
  // The threadsafe style runs the death statement in a re-executed child. The noexcept lambda
  // turns the uncaught exception into termination, whose output must name it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH([]() noexcept { CrashGenerator::throwGenericException(); }(), "NSInternalInconsistencyException");
  EXPECT_THROW(CrashGenerator::doSomethingElse(), HVInternalInconsistencyException);
}

}  // namespace
