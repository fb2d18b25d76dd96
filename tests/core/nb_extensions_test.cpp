/*
 * Tests free helpers in nb against simulated or temporary system state. The modifier-key queries
 * read the flag word of the shared SimDesktop, and query strings are appended to parsed hv::Url
 * values. Directory trees are created with a given mode, and HFS type and creator codes are read
 * from the com.apple.FinderInfo extended attribute. Window controllers are found by class across
 * open windows. The shared desktop and the window list outlive each test, so tests reset or close
 * them at both ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/NBExtensions.h"
#include "hv/event.h"
#include "hv/files.h"
#include "hv/sim/desktop.h"
#include "hv/system_log.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

TEST(NBExtensions, ModifierKeysFollowTheKeyboardState) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  // The shared desktop keeps its modifier flags across tests, so it is reset before and after the
  // cases.
  desktop.reset();
  // Each case pairs a flag word with the four expected answers; CapsLock, Function and a stray low
  // bit map to none of the four queries.
  struct Case {
    uint64_t flags;
    bool control, option, command, shift;
  } cases[] = {
      {0, false, false, false, false},
      {hv::ModifierFlag::Control, true, false, false, false},
      {hv::ModifierFlag::Option | hv::ModifierFlag::CapsLock, false, true, false, false},
      {hv::ModifierFlag::Command | hv::ModifierFlag::Shift, false, false, true, true},
      {hv::ModifierFlag::Function | 0x1, false, false, false, false},
  };
  for (const auto& c : cases) {
    desktop.setModifierFlags(c.flags);
    EXPECT_EQ(nb::isControlKeyDown(), c.control) << c.flags;
    EXPECT_EQ(nb::isOptionKeyDown(), c.option) << c.flags;
    EXPECT_EQ(nb::isCommandKeyDown(), c.command) << c.flags;
    EXPECT_EQ(nb::isShiftKeyDown(), c.shift) << c.flags;
  }
  desktop.reset();
}

TEST(NBExtensions, URLByAppendingQueryString) {
  auto url = [](const char* s) { return *hv::Url::parse(s); };
  // The query is joined with "&" when the URL already has one and with "?" when it has none; a
  // "#f" at the end of the appended text becomes the URL's fragment.
  EXPECT_EQ(nb::URLByAppendingQueryString(url("https://a.example/p?x=1"), "y=2")->absoluteString(),
            "https://a.example/p?x=1&y=2");
  EXPECT_EQ(nb::URLByAppendingQueryString(url("https://a.example/p"), "y=2#f")->absoluteString(),
            "https://a.example/p?y=2#f");
  // An empty or absent query leaves the URL as it was.
  EXPECT_EQ(nb::URLByAppendingQueryString(url("https://a.example/p"), "")->absoluteString(), "https://a.example/p");
  EXPECT_EQ(nb::URLByAppendingQueryString(url("https://a.example/p"), std::nullopt)->absoluteString(),
            "https://a.example/p");
  // Not escaped: a text that cannot stand in a URL gives no URL.
  EXPECT_FALSE(nb::URLByAppendingQueryString(url("https://a.example/p"), "a b"));
}

TEST(NBExtensions, MkdirsAtPath) {
  hvtest::TempDir dir;
  const std::string root = dir.path().string();

  EXPECT_TRUE(nb::mkdirsAtPath(root + "/one"));
  EXPECT_TRUE(fs::is_directory(root + "/one"));
  // A directory that already exists counts as success.
  EXPECT_TRUE(nb::mkdirsAtPath(root + "/one"));  // already there

  EXPECT_TRUE(nb::mkdirsAtPath(root + "/a/b/c", 0700));
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
  // The mode reaches the intermediate directories too: "a/b" gets 0700; masking with perms::all
  // drops the bits outside the permission set.
  EXPECT_EQ(fs::status(root + "/a/b").permissions() & fs::perms::all, fs::perms::owner_all);

  std::ofstream(root + "/file") << "x";
  // A regular file at the path, or anywhere along it, fails the call, and nothing is created
  // beneath it.
  EXPECT_FALSE(nb::mkdirsAtPath(root + "/file"));
  EXPECT_FALSE(nb::mkdirsAtPath(root + "/file/below/deeper"));
  EXPECT_FALSE(fs::exists(root + "/file/below"));
}

TEST(NBExtensions, HFSCodesComeFromTheFinderInformation) {
  hvtest::TempDir dir;
  const std::string path = (dir.path() / "doc").string();
  std::ofstream(path) << "x";
  // A file without the attribute gives an empty string, while a missing file (below) gives nullopt
  // and logs an error.
  EXPECT_EQ(nb::fileHFSTypeCodeAsStringAtPath(path), "");

  // The first eight bytes of the 32-byte attribute hold the four-byte type code followed by the
  // four-byte creator code.
  hv::Data info(32, 0);
  const char codes[] = "TEXTttxt";
  std::copy(codes, codes + 8, info.begin());
  ASSERT_TRUE(hv::files::setXattr(path, "com.apple.FinderInfo", info));
  EXPECT_EQ(nb::fileHFSTypeCodeAsStringAtPath(path), "TEXT");
  EXPECT_EQ(nb::fileHFSCreatorCodeAsStringAtPath(path), "ttxt");

  hv::SystemLog::clearCaptured();
  EXPECT_EQ(nb::fileHFSTypeCodeAsStringAtPath(path + "-missing"), std::nullopt);
  EXPECT_TRUE(hv::SystemLog::capturedContains("Error getting file attributes: "));
  // The 32-bit code is read high byte first: 0x61626364 yields bytes 0x61, 0x62, 0x63, 0x64 in
  // that order, giving "abcd".
  EXPECT_EQ(nb::fourCharCodeString(0x61626364), "abcd");
}

// Empty controller types that exist only for their classes; SpecialBrowserController derives from
// BrowserController, so a search for BrowserController matches both.
struct BrowserController : hv::WindowOwner {};
struct SpecialBrowserController : BrowserController {};
struct OtherController : hv::WindowOwner {};

TEST(NBExtensions, ExistingControllersForClass) {
  // Windows left over from other tests are closed, so only the four created below are searched.
  for (auto& w : hv::Window::windows()) w->close();
  auto browser = std::make_shared<BrowserController>();
  auto special = std::make_shared<SpecialBrowserController>();
  auto other = std::make_shared<OtherController>();

  auto w1 = hv::Window::create("by delegate");
  w1->setDelegate(browser);
  auto w2 = hv::Window::create("other");
  w2->setDelegate(other);
  auto w3 = hv::Window::create("by controller");
  // w3 carries both a delegate and a window controller; the BrowserController search finds its
  // controller, while the delegate matches the OtherController search.
  w3->setDelegate(other);
  w3->setWindowController(special);
  auto w4 = hv::Window::create("empty");

  // Matches follow window creation order: browser from w1's delegate, then special from w3's
  // controller; w2 and w4 add nothing.
  auto found = nb::existingControllersForClass<BrowserController>();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], browser);
  EXPECT_EQ(found[1], special);
  EXPECT_EQ(nb::existingControllerForClass<SpecialBrowserController>(), special);
  // The single-result form gives the first match, here w2's delegate.
  EXPECT_EQ(nb::existingControllerForClass<OtherController>(), other);

  w1->close();
  // With w1 closed, the first match left is special, through w3.
  EXPECT_EQ(nb::existingControllerForClass<BrowserController>(), special);
  // found still holds a shared_ptr to special, so it is cleared first; resetting the test's own
  // pointer then drops the last owner.
  found.clear();
  special.reset();  // a window does not keep its controller alive
  EXPECT_EQ(nb::existingControllerForClass<BrowserController>(), nullptr);
  for (auto& w : hv::Window::windows()) w->close();
}

}  // namespace
