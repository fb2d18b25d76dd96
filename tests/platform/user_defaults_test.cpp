#include "hv/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "hv/system_log.h"
#include "support/deep_property_lists.h"
#include "support/temp_home.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  fs::path prefs() const { return home / "Library/Preferences"; }
  fs::path fileFor(const std::string& domain) const { return prefs() / (domain + ".plist"); }
};

TEST_F(UserDefaultsTest, WritesABinaryPlistWithModesAndReadsItBack) {
  UserDefaults d("com.example.one");
  EXPECT_EQ(d.path(), fileFor("com.example.one").string());
  EXPECT_TRUE(d.objectForKey("missing").isNull());
  EXPECT_FALSE(fs::exists(fileFor("com.example.one")));  // reading creates nothing

  ASSERT_TRUE(d.setObject("text", "hello"));
  ASSERT_TRUE(d.setInteger("count", 3));
  ASSERT_TRUE(d.setObject("nested", Dictionary{{"list", Array{1, "two"}}}));

  const std::string bytes = readFile(fileFor("com.example.one"));
  EXPECT_EQ(bytes.substr(0, 8), "bplist00");
  EXPECT_EQ(modeOf(fileFor("com.example.one")), 0644u);
  EXPECT_EQ(modeOf(prefs()), 0755u);
  EXPECT_EQ(modeOf(home / "Library"), 0755u);
  // No temporary files left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(prefs()), fs::directory_iterator()), 1);

  UserDefaults fresh("com.example.one");
  EXPECT_EQ(fresh.stringForKey("text"), "hello");
  EXPECT_EQ(fresh.integerForKey("count"), 3);
  EXPECT_EQ(fresh.dictionaryForKey("nested"), (Dictionary{{"list", Array{1, "two"}}}));
  EXPECT_EQ(fresh.persistentDomain().keys(), (std::vector<std::string>{"text", "count", "nested"}));

  ASSERT_TRUE(fresh.setObject("text", Value()));  // null removes
  ASSERT_TRUE(fresh.removeObject("count"));
  EXPECT_EQ(d.persistentDomain().keys(), (std::vector<std::string>{"nested"}));
}

TEST_F(UserDefaultsTest, TwoObjectsOnOneDomainSeeEachOthersWrites) {
  UserDefaults browser("com.example.shared");
  UserDefaults monitor("com.example.shared");
  EXPECT_TRUE(browser.objectForKey("k").isNull());  // both have read the (missing) file

  ASSERT_TRUE(browser.setBool("flag", true));
  EXPECT_TRUE(monitor.boolForKey("flag"));

  // Each writer picks up the other's change first, so neither is lost.
  ASSERT_TRUE(monitor.setObject("fromMonitor", 1));
  ASSERT_TRUE(browser.setObject("fromBrowser", 2));
  EXPECT_EQ(monitor.persistentDomain(), (Dictionary{{"flag", true}, {"fromMonitor", 1}, {"fromBrowser", 2}}));

  // A file written by another program, in XML, replaces what was seen.
  writeFile(fileFor("com.example.shared"), Value(Dictionary{{"external", "yes"}}).toXMLPropertyList());
  EXPECT_EQ(browser.stringForKey("external"), "yes");
  EXPECT_TRUE(browser.objectForKey("flag").isNull());

  ASSERT_TRUE(monitor.removePersistentDomain());
  EXPECT_FALSE(fs::exists(fileFor("com.example.shared")));
  EXPECT_TRUE(browser.persistentDomain().empty());
}

TEST_F(UserDefaultsTest, ConcurrentWritersFromThreadsLoseNothing) {
  UserDefaults a("com.example.threads");
  UserDefaults b("com.example.threads");
  auto writer = [](UserDefaults& d, const std::string& prefix) {
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(d.setInteger(prefix + std::to_string(i), i));
  };
  std::thread t1(writer, std::ref(a), "a");
  std::thread t2(writer, std::ref(b), "b");
  std::thread t3(writer, std::ref(a), "c");
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(UserDefaults("com.example.threads").persistentDomain().size(), 75u);
}

TEST_F(UserDefaultsTest, RegisteredLayerSitsBelowPersistedValues) {
  UserDefaults d("com.example.layers");
  d.registerDefaults(Dictionary{{"level", 7}, {"name", "registered"}});
  d.registerDefaults(Dictionary{{"extra", true}});  // merged into the layer
  EXPECT_EQ(d.integerForKey("level"), 7);
  EXPECT_TRUE(d.boolForKey("extra"));

  ASSERT_TRUE(d.setInteger("level", 2));
  EXPECT_EQ(d.integerForKey("level"), 2);
  EXPECT_EQ(d.dictionaryRepresentation().get("name"), Value("registered"));
  // The registered layer is never written.
  EXPECT_EQ(*Value::fromPropertyList(readFile(fileFor("com.example.layers"))), Value(Dictionary{{"level", 2}}));

  ASSERT_TRUE(d.removeObject("level"));
  EXPECT_EQ(d.integerForKey("level"), 7);

  // Shared by every object of the domain in the process, not by other domains.
  EXPECT_EQ(UserDefaults("com.example.layers").stringForKey("name"), "registered");
  EXPECT_TRUE(UserDefaults("com.example.other").objectForKey("name").isNull());
}

TEST_F(UserDefaultsTest, TypedGettersCoerceLikeFoundation) {
  UserDefaults d("com.example.types");
  ASSERT_TRUE(d.setPersistentDomain(Dictionary{{"numText", "42"},
                                               {"yesText", "YES"},
                                               {"int", 5},
                                               {"real", 2.75},
                                               {"data", Data{1}},
                                               {"list", Array{1}},
                                               {"dict", Dictionary{{"a", 1}}}}));
  EXPECT_EQ(d.integerForKey("numText"), 42);
  EXPECT_TRUE(d.boolForKey("yesText"));
  EXPECT_EQ(d.stringForKey("int"), "5");
  EXPECT_EQ(d.stringForKey("real"), "2.75");
  EXPECT_EQ(d.integerForKey("real"), 2);
  EXPECT_DOUBLE_EQ(d.doubleForKey("numText"), 42.0);
  EXPECT_EQ(d.stringForKey("data"), std::nullopt);
  EXPECT_EQ(d.stringForKey("missing"), std::nullopt);
  EXPECT_EQ(d.integerForKey("list"), 0);
  EXPECT_FALSE(d.boolForKey("dict"));
  EXPECT_EQ(d.arrayForKey("list"), (Array{1}));
  EXPECT_EQ(d.arrayForKey("dict"), std::nullopt);
  EXPECT_EQ(d.dictionaryForKey("numText"), std::nullopt);
}

TEST_F(UserDefaultsTest, UnreadableFilesReadAsEmptyAndAreReplacedOnWrite) {
  const Data goodBinary = Value(Dictionary{{"k", 1}, {"long", std::string(200, 'x')}}).toBinaryPropertyList();
  const std::vector<std::string> cases = {
      "",
      "not a plist at all",
      std::string(goodBinary.begin(), goodBinary.begin() + goodBinary.size() / 2),
      Value(Array{1, 2}).toXMLPropertyList(),  // not a dictionary
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>",
  };
  for (const auto& bytes : cases) {
    writeFile(fileFor("com.example.bad"), bytes);
    UserDefaults d("com.example.bad");
    EXPECT_TRUE(d.persistentDomain().empty());
    EXPECT_TRUE(d.objectForKey("k").isNull());
    ASSERT_TRUE(d.setObject("after", 1));
    EXPECT_EQ(*Value::fromPropertyList(readFile(fileFor("com.example.bad"))), Value(Dictionary{{"after", 1}}));
  }
  // A folder in place of the file.
  fs::remove(fileFor("com.example.bad"));
  fs::create_directories(fileFor("com.example.bad"));
  UserDefaults d("com.example.bad");
  EXPECT_TRUE(d.persistentDomain().empty());
  EXPECT_FALSE(d.setObject("k", 1));
}

// A file nested too deeply to be read (the reader once overflowed its stack on it) reads as
// empty like any unreadable one. Its refusal is logged once for each version of the file,
// however often it is read (the snapshot sweep reads its domain every second).
TEST_F(UserDefaultsTest, ADeeplyNestedFileIsRefusedAndLoggedOncePerVersion) {
  const Data binary = hvtest::nestedBinaryArrays(100000);
  for (const std::string& bytes : {std::string(binary.begin(), binary.end()), hvtest::nestedXmlPropertyList(200000)}) {
    SystemLog::clearCaptured();
    writeFile(fileFor("com.apple.screencapture"), bytes);
    for (int read = 0; read < 3; ++read) {
      UserDefaults d("com.apple.screencapture");
      EXPECT_TRUE(d.persistentDomain().empty());
    }
    size_t logged = 0;
    for (const std::string& line : SystemLog::captured())
      logged += line.find("Preference file " + fileFor("com.apple.screencapture").string() + " refused") == 0 &&
                line.find("nested more than 512 levels") != std::string::npos;
    EXPECT_EQ(logged, 1u);
  }
  ASSERT_TRUE(UserDefaults("com.apple.screencapture").setObject("location", "~/Shots"));
  EXPECT_EQ(UserDefaults("com.apple.screencapture").stringForKey("location"), "~/Shots");
}

TEST_F(UserDefaultsTest, AFailedWriteReportsFalseAndIsRetriedBySynchronize) {
  // A file where the preferences folder should be makes every write fail.
  writeFile(home / "Library/Preferences", "in the way");
  UserDefaults d("com.example.retry");
  EXPECT_FALSE(d.setObject("k", "v"));
  EXPECT_EQ(d.stringForKey("k"), "v");  // kept in memory
  EXPECT_FALSE(d.synchronize());

  fs::remove(home / "Library/Preferences");
  EXPECT_TRUE(d.synchronize());
  EXPECT_EQ(UserDefaults("com.example.retry").stringForKey("k"), "v");
}

TEST_F(UserDefaultsTest, DomainNamesThatLeaveTheFolderAreRefused) {
  for (const std::string name : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    UserDefaults d(name);
    EXPECT_EQ(d.path(), "") << name;
    EXPECT_FALSE(d.setObject("k", 1)) << name;
    EXPECT_TRUE(d.objectForKey("k").isNull());
  }
  EXPECT_FALSE(fs::exists(home / "Library/escape.plist"));
  EXPECT_FALSE(fs::exists(home / "Library/Preferences/a"));
}

TEST_F(UserDefaultsTest, StandardFollowsTheMainDomainAndTheHome) {
  const std::string previous = UserDefaults::standardDomain();
  UserDefaults::setStandardDomain("com.orn.halvane");
  UserDefaults& standard = UserDefaults::standard();
  EXPECT_EQ(standard.path(), fileFor("com.orn.halvane").string());
  ASSERT_TRUE(standard.setObject("LocalServerAddress", "127.0.0.1"));
  EXPECT_EQ(UserDefaults("com.orn.halvane").stringForKey("LocalServerAddress"), "127.0.0.1");

  UserDefaults::setStandardDomain("com.example.main");
  EXPECT_EQ(&UserDefaults::standard(), &standard);
  EXPECT_EQ(standard.domain(), "com.example.main");
  EXPECT_TRUE(standard.objectForKey("LocalServerAddress").isNull());

  {
    // Another home: the same object reads that home's file.
    hvtest::TempHome other;
    EXPECT_TRUE(standard.persistentDomain().empty());
    ASSERT_TRUE(standard.setObject("k", 1));
    EXPECT_TRUE(fs::exists(other / "Library/Preferences/com.example.main.plist"));
  }
  EXPECT_TRUE(standard.objectForKey("k").isNull());
  UserDefaults::setStandardDomain(previous);
}

}  // namespace
}  // namespace hv
