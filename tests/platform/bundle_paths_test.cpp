/*
 * Checks how Bundle reads a bundle folder on disk and how Paths derives user and system folders.
 * makeBundle writes a small bundle into a temporary folder. Each Bundle test then reads the
 * bundle's Info.plist keys, resource paths and localized strings back through Bundle's accessors.
 * The Paths tests point the home at a temporary folder and change the system root through the
 * HV_SYSTEM_ROOT variable and setSystemRoot. Both settings are reset at the end, so later tests
 * see the home-based default root.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "support/temp_home.h"

namespace {

namespace files = hv::files;
using hv::Bundle;
using hv::Paths;

// The executable key names the file under Contents/MacOS that executablePath must report.
// SUFeedURL has no named accessor in Bundle, so the test reads it through
// objectForInfoDictionaryKey.
const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Halvane</string>
  <key>CFBundleIdentifier</key><string>com.example.halvane</string>
  <key>CFBundleShortVersionString</key><string>3.1</string>
  <key>CFBundleVersion</key><string>310</string>
  <key>CFBundleDisplayName</key><string>Halvane Display</string>
  <key>SUFeedURL</key><string>https://feed.example/appcast.xml</string>
</dict>
</plist>
)";

// A bundle laid out as the build makes it.
std::string makeBundle(const hvtest::TempDir& dir) {
  std::string bundle = (dir / "Halvane.app").string();
  EXPECT_TRUE(files::createDirectory(bundle + "/Contents/MacOS"));
  EXPECT_TRUE(files::createDirectory(bundle + "/Contents/Resources/en.lproj"));
  EXPECT_TRUE(files::createDirectory(bundle + "/Contents/Resources/pages"));
  EXPECT_TRUE(files::writeFile(bundle + "/Contents/Info.plist", kInfoPlist));
  // An empty executable file is enough, because no test runs it and only its path is compared.
  EXPECT_TRUE(files::writeFile(bundle + "/Contents/MacOS/Halvane", "", {0755, true, false}));
  EXPECT_TRUE(files::writeFile(bundle + "/Contents/Resources/Settings.plist", "<plist/>"));
  EXPECT_TRUE(files::writeFile(bundle + "/Contents/Resources/RemoveXAttr.applescripttxt", "x"));
  EXPECT_TRUE(files::writeFile(bundle + "/Contents/Resources/pages/loading.html", "<html/>"));
  EXPECT_TRUE(files::writeFile(bundle + "/Contents/Resources/pages/StandardErrorPage.html", "<html/>"));
  // The strings file mixes a block comment, a line comment, escaped quotes and an escaped newline,
  // so localizedString must skip the comments and unescape the values.
  EXPECT_TRUE(files::writeFile(bundle + "/Contents/Resources/en.lproj/Localizable.strings",
                               "/* comment */\n\"OK\" = \"OK\";\n// line comment\n"
                               "\"Quit\" = \"Quit \\\"now\\\"\";\n\"Multi\" = \"a\\nb\";\n"));
  return bundle;
}

TEST(BundleTest, FindsResourcesAndInfoKeys) {
  hvtest::TempDir dir;
  Bundle bundle(makeBundle(dir));
  std::string root = (dir / "Halvane.app").string();
  EXPECT_EQ(bundle.bundlePath(), root);
  EXPECT_EQ(bundle.executablePath(), root + "/Contents/MacOS/Halvane");
  EXPECT_EQ(bundle.resourcePath(), root + "/Contents/Resources");
  EXPECT_EQ(bundle.name(), "Halvane");
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.halvane");
  EXPECT_EQ(bundle.shortVersionString(), "3.1");
  EXPECT_EQ(bundle.version(), "310");
  EXPECT_EQ(bundle.displayName(), "Halvane Display");
  EXPECT_EQ(*bundle.objectForInfoDictionaryKey("SUFeedURL").asString(), "https://feed.example/appcast.xml");
  EXPECT_TRUE(bundle.objectForInfoDictionaryKey("Missing").isNull());

  // An extension is accepted with or without its leading dot, as the next lookup shows.
  EXPECT_EQ(bundle.pathForResource("Settings", "plist"), root + "/Contents/Resources/Settings.plist");
  EXPECT_EQ(bundle.pathForResource("RemoveXAttr", ".applescripttxt"),
            root + "/Contents/Resources/RemoveXAttr.applescripttxt");
  EXPECT_EQ(bundle.pathForResource("loading", "html", "pages"), root + "/Contents/Resources/pages/loading.html");
  // A missing file gives an empty result rather than a guessed path.
  EXPECT_FALSE(bundle.pathForResource("Missing", "plist"));
  // Names from settings never leave the resources.
  EXPECT_FALSE(bundle.pathForResource("../Info", "plist"));
  EXPECT_FALSE(bundle.pathForResource("Info", "plist", ".."));
  // Both html files in pages count, loading.html and StandardErrorPage.html, and nothing outside
  // that subfolder does.
  EXPECT_EQ(bundle.pathsForResources("html", "pages").size(), 2u);

  EXPECT_EQ(bundle.localizedString("OK"), "OK");
  EXPECT_EQ(bundle.localizedString("Quit"), "Quit \"now\"");
  EXPECT_EQ(bundle.localizedString("Multi"), "a\nb");
  // An absent key falls back to the given value, and without one it falls back to the key itself.
  EXPECT_EQ(bundle.localizedString("Absent", "Fallback"), "Fallback");
  EXPECT_EQ(bundle.localizedString("Absent"), "Absent");
}

TEST(BundleTest, MainBundleComesFromTheExecutableOrTheOverride) {
  // The bundle is the folder just before the Contents/MacOS/<name> tail of the executable path.
  // For a nested bundle the innermost .app is chosen. An executable outside any bundle gives its
  // own folder, as /usr/local/bin/tool gives /usr/local/bin.
  EXPECT_EQ(Bundle::bundlePathForExecutable("/opt/x/Halvane.app/Contents/MacOS/Halvane"), "/opt/x/Halvane.app");
  EXPECT_EQ(Bundle::bundlePathForExecutable(
                "/opt/x/Halvane.app/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor"),
            "/opt/x/Halvane.app/Contents/MacOS/Halvane Monitor.app");
  EXPECT_EQ(Bundle::bundlePathForExecutable("/opt/x/Halvane.app/Contents/MacOS/HVWatcher"), "/opt/x/Halvane.app");
  EXPECT_EQ(Bundle::bundlePathForExecutable("/usr/local/bin/tool"), "/usr/local/bin");

  // The test binary lives outside any .app, so without an override the main bundle is simply the
  // binary's folder.
  std::string exe = Bundle::currentExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(Bundle::main().bundlePath(), exe.substr(0, exe.rfind('/')));
  EXPECT_EQ(Bundle::main().executablePath(), exe);

  hvtest::TempDir dir;
  std::string path = makeBundle(dir);
  Bundle::setMainBundlePath(path);
  EXPECT_EQ(Bundle::main().bundlePath(), path);
  EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.halvane");
  // An empty path clears the override, and the main bundle comes from the executable again.
  Bundle::setMainBundlePath("");
  EXPECT_EQ(Bundle::main().bundlePath(), exe.substr(0, exe.rfind('/')));
}

TEST(BundleTest, MissingInfoPlistGivesAnEmptyDictionary) {
  hvtest::TempDir dir;
  ASSERT_TRUE(files::createDirectory((dir / "Bare.app/Contents").string()));
  // Bad.app's Contents folder is not made beforehand, so this write has to create it.
  ASSERT_TRUE(files::writeFile((dir / "Bad.app/Contents/Info.plist").string(), "not a plist", {0644, true, true}));
  for (const char* name : {"Bare.app", "Bad.app"}) {
    Bundle bundle((dir / name).string());
    EXPECT_TRUE(bundle.infoDictionary().empty()) << name;
    EXPECT_FALSE(bundle.bundleIdentifier());
    // With no readable Info.plist, the executable name falls back to the bundle folder's stem, so
    // Bare.app gives Contents/MacOS/Bare.
    std::string stem = std::string(name).substr(0, std::string(name).find('.'));
    EXPECT_EQ(bundle.executablePath(), (dir / name).string() + "/Contents/MacOS/" + stem);
  }
}

TEST(PathsTest, UserFoldersFollowTheHomeOfTheMoment) {
  // TempHome points the home at a temporary folder for this scope, and every Paths folder below is
  // derived from it.
  hvtest::TempHome home;
  std::string h = home.path().string();
  EXPECT_EQ(Paths::home(), h);
  EXPECT_EQ(Paths::applicationSupport(), h + "/Library/Application Support");
  EXPECT_EQ(Paths::logs(), h + "/Library/Logs");
  EXPECT_EQ(Paths::preferences(), h + "/Library/Preferences");
  EXPECT_EQ(Paths::launchAgents(), h + "/Library/LaunchAgents");
  EXPECT_EQ(Paths::caches(), h + "/Library/Caches");
  EXPECT_EQ(Paths::applications(), h + "/Applications");
  EXPECT_EQ(Paths::desktop(), h + "/Desktop");
  EXPECT_EQ(Paths::documents(), h + "/Documents");
  EXPECT_EQ(Paths::downloads(), h + "/Downloads");
  // Only a leading ~ followed by a slash or the end of the text is expanded. ~other and a ~ inside
  // a path are left as they are, and the case of the rest of the path is kept.
  EXPECT_EQ(Paths::expandTilde("~/library/Caches/ORN/ORNExitCode.log"), h + "/library/Caches/ORN/ORNExitCode.log");
  EXPECT_EQ(Paths::expandTilde("~"), h);
  EXPECT_EQ(Paths::expandTilde("/abs/~x"), "/abs/~x");
  EXPECT_EQ(Paths::expandTilde("~other/x"), "~other/x");
  // join leaves a single slash where both sides bring one.
  EXPECT_EQ(Paths::join("a/", "/b"), "a/b");
  EXPECT_FALSE(Paths::temporary().empty());
}

TEST(PathsTest, SystemFoldersLiveUnderTheSystemRoot) {
  hvtest::TempHome home;
  std::string h = home.path().string();
  ::unsetenv("HV_SYSTEM_ROOT");
  // With both the variable and the stored root cleared, the default applies, and it lies under the
  // home.
  Paths::setSystemRoot("");
  // Never the host's real "/" by default.
  EXPECT_EQ(Paths::systemRoot(), h + "/.halvane-system");
  EXPECT_EQ(Paths::usersShared(), h + "/.halvane-system/Users/Shared");
  EXPECT_EQ(Paths::system("/Users/Shared/ORN"), h + "/.halvane-system/Users/Shared/ORN");

  ::setenv("HV_SYSTEM_ROOT", "/srv/sys/", 1);
  // The variable's trailing slash does not double, so /srv/sys/ plus /Volumes gives
  // /srv/sys/Volumes.
  EXPECT_EQ(Paths::volumes(), "/srv/sys/Volumes");
  // A root set in code wins over the environment variable, which is still set at this point.
  Paths::setSystemRoot("/tmp/root");
  EXPECT_EQ(Paths::systemApplications(), "/tmp/root/Applications");
  Paths::setSystemRoot("/");
  // With the root at /, system paths come back unchanged.
  EXPECT_EQ(Paths::system("/Volumes/PristineDrive"), "/Volumes/PristineDrive");
  // Clearing both settings keeps this test's root from reaching later tests.
  Paths::setSystemRoot("");
  ::unsetenv("HV_SYSTEM_ROOT");
}

}  // namespace
