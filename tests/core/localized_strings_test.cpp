// Every localised text the program asks for by a literal key is in the shipped string
// table: a missing one shows its raw key to the user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "hv/bundle.h"
#include "hv/files.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Keys in `localizedString("K"`, `localized("K"` and `titleKey = "K"` / `bodyKey = "K"`
// (keys chosen into a variable first) in the program's sources.
std::set<std::string> keysAskedFor() {
  static const std::regex call(R"re((?:localizedString|localized)\(\s*"((?:[^"\\]|\\.)*)")re");
  static const std::regex chosen(R"re(\b(?:title|body)Key\s*=\s*"((?:[^"\\]|\\.)*)")re");
  std::set<std::string> keys;
  for (const char* folder : {"Halvane", "monitor", "updater", "watcher"}) {
    const fs::path root = fs::path(HV_SOURCE_DIR) / folder;
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      if (source.find("localized") == std::string::npos) continue;
      for (const std::regex* pattern : {&call, &chosen})
        for (std::sregex_iterator it(source.begin(), source.end(), *pattern), end; it != end; ++it)
          keys.insert((*it)[1].str());
    }
  }
  return keys;
}

TEST(LocalizedStrings, EveryKeyTheProgramAsksForIsShipped) {
  hvtest::TempDir dir;
  const std::string bundle = (dir.path() / "Halvane.app").string();
  const std::string lproj = bundle + "/Contents/Resources/en.lproj";
  ASSERT_TRUE(hv::files::createDirectory(lproj).ok());
  ASSERT_TRUE(hv::files::copy(std::string(HV_SOURCE_DIR) + "/resources/bundle/en.lproj/Localizable.strings",
                              lproj + "/Localizable.strings")
                  .ok());
  hv::Bundle shipped(bundle);

  const std::set<std::string> keys = keysAskedFor();
  ASSERT_TRUE(keys.count("No Internet"));  // the scan finds the calls at all
  constexpr const char* kMissing = "\x01missing";
  for (const std::string& key : keys)
    EXPECT_NE(shipped.localizedString(key, kMissing), kMissing) << "no localised text for \"" << key << "\"";
}

}  // namespace
