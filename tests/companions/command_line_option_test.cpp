// Options as the updater and the watcher read them.
#include <gtest/gtest.h>

#include "core/CommandLineOption.h"

namespace {

TEST(CommandLineOption, TheValueAfterTheFirstOccurrenceOrNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> value;
  } cases[] = {
      {{"prog", "-browserPath", "/A.app", "-browserPath", "/B.app"}, "/A.app"},  // repeated: the first wins
      {{"prog", "-x", "1"}, std::nullopt},                                       // missing
      {{"prog", "-browserPath"}, std::nullopt},                                  // last
      {{"prog", "-browserPath", "", "-x"}, std::nullopt},                        // followed by an empty element
      {{"-browserPath", "prog-path-is-not-an-option"}, std::nullopt},            // the program path is no option
      {{"prog", "-url", "-browserPath", "-browserPath", "/C.app"}, "-browserPath"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLineOption::value(c.arguments, "-browserPath"), c.value);
  EXPECT_EQ(CommandLineOption::valueWithoutLineFeeds({"prog", "-browserPath", "/A\n.app\n"}, "-browserPath"), "/A.app");
}

}  // namespace
