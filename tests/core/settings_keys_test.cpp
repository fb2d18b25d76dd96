// The settings keys: every accessor against its key, default and offline answer, and the
// special cases (string rule, wrong types, name lists, patterns, hot keys).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/HVSettings.h"
#include "settings_fixture.h"

namespace settingstest {
namespace {

// Each V overload turns an accessor's result into an hv::Value, so results of any type can be
// compared through description(). Every integer width goes through long long, and an empty
// optional string becomes a null Value.
hv::Value V(bool b) { return hv::Value(b); }
hv::Value V(int32_t i) { return hv::Value(static_cast<long long>(i)); }
hv::Value V(int64_t i) { return hv::Value(static_cast<long long>(i)); }
hv::Value V(uint64_t i) { return hv::Value(static_cast<long long>(i)); }
hv::Value V(double d) { return hv::Value(d); }
hv::Value V(const std::string& s) { return hv::Value(s); }
hv::Value V(const char* s) { return hv::Value(s); }
hv::Value V(const std::optional<std::string>& s) { return s ? hv::Value(*s) : hv::Value(); }
hv::Value V(hv::Value v) { return v; }

using hvsettings::Lit;
using hvsettings::Type;
using hvsettings::Where;
namespace k = hvsettings::k;

// An accessor, read as a value.
using Read = std::function<hv::Value(HVSettings&)>;

// The generated accessor of every plain row of the key list.
std::map<int, Read> plainAccessors() {
  // Each HV_SETTING row of the key list expands to one map entry, from its id to a lambda that
  // calls that row's accessor. HV_SETTING_KEY rows expand to nothing, so keys without a generated
  // accessor never enter the map.
  return {
#define HV_SETTING(id, key, where, type, absent, offline, accessor) \
  {k::id, [](HVSettings& s) { return V(s.accessor()); }},
#define HV_SETTING_KEY(id, key, where, type, absent, offline)
#include "core/HVSettingsKeys.def"
#undef HV_SETTING
#undef HV_SETTING_KEY
  };
}

// A stored value of the row's type that differs from its default, and what the row reads it as.
hv::Value sampleFor(const hvsettings::Row& row) {
  // Each case picks a value that the row's reader returns unchanged and that differs from the
  // absent answer. Bool negates the row's default, so a false default stores true; the three
  // integer types store 42 and Number stores 2.5.
  switch (row.type) {
    case Type::Bool: return V(!row.absent.b);
    case Type::Integer:
    case Type::Int32:
    case Type::Unsigned: return V(int64_t{42});
    case Type::Number: return V(2.5);
    case Type::String: return V("text");
    case Type::Object: return hv::Value(hv::Array{"a"});
  }
  // Reached only when row.type holds none of the listed enumerators; the null Value then matches
  // an absent read.
  return hv::Value();
}

// Builds a remote configuration from id and value pairs. Each value goes under its row's key,
// either at the top level or inside the nested Properties dictionary, as the row's where field
// says; kRows.at throws for an id outside the table.
hv::Dictionary configWith(const std::vector<std::pair<int, hv::Value>>& values) {
  hv::Dictionary config;
  hv::Dictionary props;
  for (const auto& [id, value] : values) {
    const hvsettings::Row& row = hvsettings::kRows.at(id);
    (row.where == Where::Properties ? props : config).set(row.key, value);
  }
  // Properties is set even when no row lives there, so every configuration built here holds a
  // Properties dictionary.
  config.set("Properties", hv::Value(props));
  return config;
}

class KeysTest : public SettingsFixture {};

// Two rows on one key would let one accessor's default or offline answer shadow the other's.
TEST_F(KeysTest, EveryKeyHasOneRow) {
  // A key counts once per place, so the same name at the top level and inside Properties makes two
  // distinct entries; insert answers false in its second field only for a repeat.
  std::set<std::pair<Where, std::string>> seen;
  for (const hvsettings::Row& row : hvsettings::kRows)
    EXPECT_TRUE(seen.insert({row.where, row.key}).second) << "two rows read " << row.key;
}

// The first pass stores nothing and checks defaults; the second stores a sample under every key.
// Each pass reads both online and offline from one loaded store.
TEST_F(KeysTest, EveryPlainAccessorReadsItsKeyWithItsDefaultAndOfflineAnswer) {
  const auto plain = plainAccessors();
  std::vector<std::pair<int, hv::Value>> stored;
  // A sample for every generated accessor, so the second pass stores a non-default value under
  // every key at once.
  for (const auto& [id, read] : plain) stored.emplace_back(id, sampleFor(hvsettings::kRows.at(id)));

  for (bool withValues : {false, true}) {
    // The internet is on while loading so the configuration is taken in; it is switched only after
    // the load, which shows the offline answer is chosen at read time.
    internet = true;
    auto store = loadRemote(withValues ? configWith(stored) : hv::Dictionary{});
    for (bool online : {true, false}) {
      internet = online;
      for (const auto& [id, read] : plain) {
        const hvsettings::Row& row = hvsettings::kRows.at(id);
        SCOPED_TRACE(std::string(row.accessor) + (withValues ? " stored" : " absent") + (online ? "" : " offline"));
        hv::Value expected = withValues ? sampleFor(row) : row.absent.value();
        // A row with an offline answer gives it without the internet even when a value is stored,
        // so the stored sample is overridden here.
        if (!online && row.offline.isSet()) expected = row.offline.value();
        // Comparing descriptions lets an int32 read match the long long sample, 42 against 42.
        EXPECT_EQ(read(*store).description(), expected.description());
      }
    }
  }
}

// The defaults the lockdown leans on when a configuration says nothing, and what it falls back to
// without the internet: full security, the WK-style engine, logging on, full screen.
TEST_F(KeysTest, SecurityDefaultsOnlineAndOffline) {
  // An empty remote configuration, so every accessor below answers its row's default.
  auto store = loadRemote({});
  EXPECT_EQ(store->securityLevel(), 3u);
  EXPECT_EQ(store->halvaneEngineID(), 6);
  EXPECT_FALSE(store->fullScreenBrowserWindow());
  EXPECT_DOUBLE_EQ(store->blacklistAndNonWhitelistIntervalCheck(), 5.0);
  // Switching the internet off after the load flips the gated accessors: security level 3 becomes
  // 1, engine 6 becomes 7 and full screen false becomes true.
  internet = false;
  EXPECT_EQ(store->securityLevel(), 1u);
  EXPECT_EQ(store->halvaneEngineID(), 7);
  EXPECT_TRUE(store->fullScreenBrowserWindow());
  EXPECT_TRUE(store->loggingEnabled());
  EXPECT_FALSE(store->clearCacheAndCookiesOnLaunch());
}

// The accessors written by hand: what each answers beside its row's plain read.
struct Special {
  // Name shown in the trace of a failing check.
  const char* accessor;
  Read read;
  int row;           // -1: no key of its own
  hv::Value stored;  // what the configuration holds in the second pass
  // What the accessor answers once stored is in place; it may differ from stored, as "tRuE" reads
  // back as true.
  hv::Value readBack;
  // What it answers online with nothing stored.
  hv::Value absent;
  // What it answers offline whatever is stored; nullopt where the internet makes no difference.
  std::optional<hv::Value> offline;
};

// Expands to two initializers, the accessor's name as a string and a Read that calls it, which
// fill the first two fields of Special.
#define ACC(name) #name, [](HVSettings & s) { return V(s.name()); }
// A default Value is null and stands for an accessor that gives nothing.
const hv::Value kNull;
// Marks accessors whose answer does not change offline.
const std::nullopt_t kNoGate = std::nullopt;

// Rows of -1 are never stored, so for them readBack is simply what the accessor answers in the
// second pass; downloadAndPrintEnabled, for one, answers true in every case. The stored "tRuE" for
// ExitOnGateKeeperNotarized shows the text is read as true regardless of case.
std::vector<Special> specials() {
  return {
      {ACC(userAgentAppName), k::UserAgentAppName, "UA", "UA", "Halvane", kNoGate},
      {ACC(saltValue), k::HashSalt, "salt", "salt", "Rk4vTq9WmZ2pXs7LcN3bHy8GdF5jQa1UeV6tKo0MwPr2SxYn4C", kNoGate},
      {ACC(institution), k::Institutionid, "i", "i", kNull, kNoGate},
      {ACC(exitcodeFilePath), k::ExitLog, "/x/exit.log", "/x/exit.log", kNull, kNoGate},
      {ACC(quitFinderOnLaunch), k::QuitFinderOnLaunch, true, true, false, kNoGate},
      {ACC(securityLevel), k::SecurityLevel, 4, 4, 3, V(1)},
      {ACC(DomainCertificateCheckEnabled), k::DomainCertificateCheckEnabled, true, true, false, kNoGate},
      {ACC(internalClipBoard), k::InternalClipboard, true, true, false, V(false)},
      {ACC(adminQuitKeyMessageAlertTitle), k::AdminQuitKeyMessageAlertTitle, "T", "T", "Are you sure you want to quit?",
       kNoGate},
      {ACC(adminQuitKeyMessageAlertBody), k::AdminQuitKeyMessageAlertBody, "B", "B",
       "Press OK to quit. Press Cancel to return to the browser.", kNoGate},
      {ACC(blockScreenCapturesAndRecordings), k::BlockScreenCapturesAndRecordings, true, true, false, kNoGate},
      {ACC(exitOnScreenCapturesAndRecordings), k::ExitOnScreenCapturesAndRecordings, true, true, false, V(false)},
      {ACC(getExitOnGateKeeperNotarized), k::ExitOnGateKeeperNotarized, "tRuE", true, false, kNoGate},
      {ACC(downloadAndPrintEnabled), -1, kNull, true, true, V(true)},
      {ACC(tabbedWindowMode), -1, kNull, false, false, V(false)},
      // catalogue texts: nothing in the catalogue here
      {ACC(startupMessage), -1, kNull, kNull, kNull, V("Loading...")},
      {ACC(osNotSupportedMessage), -1, kNull, kNull, kNull, kNoGate},
  };
}

TEST_F(KeysTest, HandWrittenAccessorsReadTheirKeysWithTheirDefaultAndOfflineAnswer) {
  std::vector<std::pair<int, hv::Value>> stored;
  // Only entries with a key of their own go into the configuration; those with row -1 are left
  // out.
  for (const Special& r : specials())
    if (r.row >= 0) stored.emplace_back(r.row, r.stored);

  // The same two passes as the plain test: defaults first, then the stored values, each read
  // online and offline.
  for (bool withValues : {false, true}) {
    internet = true;
    auto store = loadRemote(withValues ? configWith(stored) : hv::Dictionary{});
    for (bool online : {true, false}) {
      internet = online;
      for (const Special& r : specials()) {
        SCOPED_TRACE(std::string(r.accessor) + (withValues ? " stored" : " absent") + (online ? "" : " offline"));
        hv::Value expected = withValues ? r.readBack : r.absent;
        // An offline answer replaces both the stored and the absent answer.
        if (!online && r.offline) expected = *r.offline;
        EXPECT_EQ(r.read(*store).description(), expected.description());
      }
    }
  }
}

TEST_F(KeysTest, BeforeAConfigurationLoadEveryGatedAccessorAnswersItsOfflineValue) {
  // The file holds values that differ from the offline answers, so the reads below show that the
  // offline answers win over the file: 6 is stored, yet 7 is read.
  writeSettings({{"HalvaneEngineId", 6}, {"SecurityLevel", 3}, {"LoggingEnabled", false}});
  HVSettings store;  // no configuration URL: the offline page store is never attached
  EXPECT_EQ(store.halvaneEngineID(), 7);
  EXPECT_EQ(store.securityLevel(), 1u);
  EXPECT_TRUE(store.loggingEnabled());
}

// Each key below stores a value of another type than its reader expects; the checks show how each
// is coerced.
TEST_F(KeysTest, ValuesOfTheWrongTypeAreCoercedAsTheFoundationWould) {
  auto store = loadRemote({{"QuitFinderOnLaunch", "YES"},
                           {"AllowFileDownload", "no"},
                           {"SaveAudioToDesktop", "1"},
                           {"PrivateBrowsingMode", hv::Array{1}},
                           {"HalvaneEngineId", " 7abc"},
                           {"DisplayConfig", 2.9},
                           {"BlacklistAndNonWhitelistIntervalCheck", "1.5"},
                           {"HomePage", 42},
                           {"PreflightAppleScript", hv::Dictionary{{"a", 1}}},
                           {"SecurityLevel", 0},
                           {"Properties", "not a dictionary"}});
  // "YES" reads as true and "no" as false.
  EXPECT_TRUE(store->quitFinderOnLaunch());
  EXPECT_FALSE(store->allowFileDownload());
  // "1" reads as true; an array reads as false.
  EXPECT_TRUE(store->saveAudioToDesktop());
  EXPECT_FALSE(store->privateBrowsingMode());
  // Leading whitespace is skipped and the text after the digits ignored, so " 7abc" gives 7.
  EXPECT_EQ(store->halvaneEngineID(), 7);
  // The double 2.9 is truncated to 2.
  EXPECT_EQ(store->getDisplayConfig(), 2);
  EXPECT_DOUBLE_EQ(store->blacklistAndNonWhitelistIntervalCheck(), 1.5);
  // A number is not turned into text, so HomePage is absent and hasSettings, which follows it
  // here, is false.
  EXPECT_EQ(store->homePage(), std::nullopt);
  EXPECT_FALSE(store->hasSettings());
  // A dictionary where a string is expected reads as absent.
  EXPECT_EQ(store->preflightApplescriptName(), std::nullopt);
  EXPECT_EQ(store->securityLevel(), 1u) << "a stored 0 reads as 1";
  EXPECT_EQ(store->getLogLevel(), 0) << "a Properties that is no dictionary reads as all keys absent";
  EXPECT_TRUE(store->properties().isNull());
}

TEST_F(KeysTest, StringRuleTreatsBlankAsAbsentAndKeepsOtherTextUntrimmed) {
  auto store = loadRemote({{"HomePage", " \t "}, {"AlternateHomePage", " x "}, {"UserAgentAppName", " \n "}});
  // " \t " is only whitespace, so HomePage reads as absent.
  EXPECT_FALSE(store->hasSettings());
  EXPECT_EQ(store->alternateHomePage(), " x ");
  // Blank text falls back to the default name.
  EXPECT_EQ(store->userAgentAppName(), "Halvane");
  store->setAlternateHomePage(std::nullopt);  // refused
  EXPECT_EQ(store->alternateHomePage(), " x ");
}

TEST_F(KeysTest, CertificateCheckIsOnWhenExitOnCheckIs) {
  // A true ExitOnDomainCertificateCheck wins over the stored false of
  // DomainCertificateCheckEnabled.
  auto store = loadRemote({{"ExitOnDomainCertificateCheck", true}, {"DomainCertificateCheckEnabled", false}});
  EXPECT_TRUE(store->DomainCertificateCheckEnabled());
}

TEST_F(KeysTest, AdminQuitTextsComeFromTheCatalogueFirst) {
  // messages is the catalogue: a title there wins over the settings, while the body, which it
  // lacks, comes from the settings.
  messages["AdminQuitKeyMessageAlertTitle"] = "From the catalogue";
  auto store = loadRemote({{"AdminQuitKeyMessageAlertTitle", "From the settings"},
                           {"AdminQuitKeyMessageAlertBody", "Body from the settings"}});
  EXPECT_EQ(store->adminQuitKeyMessageAlertTitle(), "From the catalogue");
  EXPECT_EQ(store->adminQuitKeyMessageAlertBody(), "Body from the settings");
  messages["LaptopClosed"] = "Lid";
  // The lid message takes its text from the catalogue key LaptopClosed.
  EXPECT_EQ(store->LaptopLidCloseMessage(), "Lid");
}

TEST_F(KeysTest, NameListsWithUnixNames) {
  // An entry of the form "display:::x:::unix" stands for its third part and is recorded against
  // its display name; entries that are not text, such as 5, are dropped.
  auto store = loadRemote({{"PermittedApplications", hv::Array{"Calculator", "Text Edit:::x:::textedit", 5}},
                           {"HideApplicationWhitelist", hv::Array{"Hidden*"}},
                           {"ProcessesToQuitOnLaunch", hv::Array{"Safari:::com:::safari-bin", "Mail"}}});
  hv::Bundle::main();  // CFBundleExecutable "Halvane"
  // The hide list comes first, then the permitted names, with the main bundle's executable last.
  EXPECT_EQ(store->permittedApplications(), (std::vector<std::string>{"Hidden*", "Calculator", "textedit", "Halvane"}));
  EXPECT_EQ(store->processesToQuitOnLaunch(), (std::vector<std::string>{"Safari", "Mail"}));
  // The mapping goes from the unix name back to the display name.
  EXPECT_EQ(store->appnameToUnixNameMapping().at("safari-bin"), "Safari");
  EXPECT_EQ(store->appnameToUnixNameMapping().at("textedit"), "Text Edit");

  // With assessment enabled, the hide list entries are no longer permitted.
  store->setIsAssementEnabled(true);
  EXPECT_EQ(store->permittedApplications(), (std::vector<std::string>{"Calculator", "textedit", "Halvane"}));

  // The new name is placed before the executable name, and adding Calculator again leaves a single
  // copy.
  store->addToPermittedApplications("Notes");
  store->addToPermittedApplications("Calculator");
  store->removeFromProcessesToQuitOnLaunch("Mail");
  store->addToKillOnExitApplications("Zoom");  // no list yet: it starts one
  // The second add of the same name adds nothing.
  store->addToKillOnExitApplications("Zoom");
  EXPECT_EQ(store->permittedApplications(), (std::vector<std::string>{"Calculator", "textedit", "Notes", "Halvane"}));
  EXPECT_EQ(store->processesToQuitOnLaunch(), (std::vector<std::string>{"Safari"}));
  EXPECT_EQ(store->AppsToKillOnExit(), hv::Value(hv::Array{"Zoom"}));
}

TEST_F(KeysTest, ServiceExecutableAddsItsNameWithoutTheEnding) {
  // An Info.plist naming the executable is written and the main bundle pointed at it before the
  // load.
  writeFile(bundle + "/Contents/Info.plist",
            hv::Value(hv::Dictionary{{"CFBundleExecutable", "Halvane-Exam-SVC"}}).toXMLPropertyList());
  hv::Bundle::setMainBundlePath(bundle);
  auto store = loadRemote({});
  // The executable is permitted both as it stands and without its -SVC ending.
  EXPECT_EQ(store->permittedApplications(), (std::vector<std::string>{"Halvane-Exam-SVC", "Halvane-Exam"}));
}

TEST_F(KeysTest, PatternsMatchWholeNamesIgnoringCaseAndOnlyStarIsSpecial) {
  // running maps process ids to names. The first pattern gives 101; "a.b" gives only 104, since
  // the dot is literal and 105 does not match; "(" matches nothing and causes no error as a
  // pattern; "*over" gives 102 and 106, ignoring case.
  running = {{101, "zoom.us"}, {102, "VoiceOver"}, {103, "Chess"}, {104, "a.b"}, {105, "axb"}, {106, "voiceover"}};
  auto store = loadRemote({{"HideApplicationWhitelist", hv::Array{"zoom*", "a.b", "(", "*over"}},
                           {"AccessibilityProcesses", hv::Array{"voice*", "Dictation", "VoiceOver"}}});
  // Ids come out as text, in the order of the patterns and then of the matching processes: 101,
  // 104, 102, 106.
  EXPECT_EQ(store->hideButAllow(), (std::vector<std::string>{"101", "104", "102", "106"}));
  // "voice*" expands to both running names; Dictation is kept though no process has that name, and
  // the repeated VoiceOver adds nothing.
  EXPECT_EQ(store->accessibilityProcesses(), (std::vector<std::string>{"VoiceOver", "voiceover", "Dictation"}));
  // The List form keeps only the names of running processes, so Dictation is left out.
  EXPECT_EQ(store->accessibilityProcessesList(), (std::vector<std::string>{"VoiceOver", "voiceover"}));
}

TEST_F(KeysTest, AccessibilityRuleTurnsCaptureAndClipboardSettingsOff) {
  auto store = loadRemote({{"AccessibilityProcesses", hv::Array{"VoiceOver"}},
                           {"InternalClipboard", true},
                           {"BlockScreenCapturesAndRecordings", true},
                           {"ExitOnScreenCapturesAndRecordings", true}});
  // The process list is set after the load, so the rule is applied at read time.
  running = {{7, "VoiceOver"}};
  EXPECT_FALSE(store->internalClipBoard());
  EXPECT_FALSE(store->blockScreenCapturesAndRecordings());
  EXPECT_FALSE(store->exitOnScreenCapturesAndRecordings());
  lockdown = true;  // the test taker locked the accessibility applications
  internet = false;
  // With the lockdown set and the internet off, the stored true values come back.
  EXPECT_TRUE(store->internalClipBoard());
  EXPECT_TRUE(store->blockScreenCapturesAndRecordings());
  EXPECT_TRUE(store->exitOnScreenCapturesAndRecordings());
}

TEST_F(KeysTest, HotKeysAndTheirSwitches) {
  auto store = loadRemote({});
  // With nothing stored, the refresh hot key still exists with its default character and flags.
  auto refresh = store->refreshHotKey();
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->chars(), "r");
  EXPECT_EQ(refresh->modifierFlags(), 0x100000u);
  EXPECT_EQ(store->emojiHotKey()->modifierFlags(), 0x800000u);
  EXPECT_FALSE(store->redoHotKey()) << "gated by AllowEditKeyboardShortcuts";

  // The tab hot keys answer nothing until their enable call.
  EXPECT_FALSE(store->closeTabHotKey());
  EXPECT_FALSE(store->previousTabHotKey2());
  store->enableCloseTabSupport();
  store->enablePreviousTabSupport();
  store->enableFocusEighthTabSupport();
  EXPECT_EQ(store->closeTabHotKey()->chars(), "w");
  // Going to the previous tab has two hot keys, each with its own flags.
  EXPECT_EQ(store->previousTabHotKey1()->modifierFlags(), 0x100000u | 0x20000u);
  EXPECT_EQ(store->previousTabHotKey2()->keyCode(), 48);
  EXPECT_EQ(store->previousTabHotKey2()->modifierFlags(), 0x40000u | 0x20000u);
  EXPECT_EQ(store->focusEighthTabHotKey()->chars(), "8");
  // Enabling the eighth tab key leaves the seventh off.
  EXPECT_FALSE(store->focusSeventhTabHotKey());
  store->disableCloseTabSupport();
  // Disabling turns the close tab key off again.
  EXPECT_FALSE(store->closeTabHotKey());
}

TEST_F(KeysTest, AdminQuitHotKeyIsDecodedOrIgnored) {
  // A keyed archive as the desktop writes it (binary, with UID references): key code
  // 12, characters "q", Command and Option.
  const hv::Data archive{
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x18, 0x1b, 0x59, 0x24,
      0x61, 0x72, 0x63, 0x68, 0x69, 0x76, 0x65, 0x72, 0x58, 0x24, 0x6f, 0x62, 0x6a, 0x65, 0x63, 0x74, 0x73, 0x54, 0x24,
      0x74, 0x6f, 0x70, 0x58, 0x24, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x5f, 0x10, 0x0f, 0x4e, 0x53, 0x4b, 0x65,
      0x79, 0x65, 0x64, 0x41, 0x72, 0x63, 0x68, 0x69, 0x76, 0x65, 0x72, 0xa4, 0x07, 0x08, 0x11, 0x12, 0x55, 0x24, 0x6e,
      0x75, 0x6c, 0x6c, 0xd4, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x56, 0x24, 0x63, 0x6c, 0x61, 0x73, 0x73,
      0x55, 0x63, 0x68, 0x61, 0x72, 0x73, 0x57, 0x6b, 0x65, 0x79, 0x43, 0x6f, 0x64, 0x65, 0x5d, 0x6d, 0x6f, 0x64, 0x69,
      0x66, 0x69, 0x65, 0x72, 0x46, 0x6c, 0x61, 0x67, 0x73, 0x80, 0x03, 0x80, 0x02, 0x42, 0x0c, 0x00, 0x12, 0x00, 0x18,
      0x00, 0x00, 0x51, 0x71, 0xd2, 0x13, 0x14, 0x15, 0x16, 0x58, 0x24, 0x63, 0x6c, 0x61, 0x73, 0x73, 0x65, 0x73, 0x5a,
      0x24, 0x63, 0x6c, 0x61, 0x73, 0x73, 0x6e, 0x61, 0x6d, 0x65, 0xa2, 0x16, 0x17, 0x59, 0x50, 0x54, 0x48, 0x48, 0x6f,
      0x74, 0x4b, 0x65, 0x79, 0x58, 0x4e, 0x53, 0x4f, 0x62, 0x6a, 0x65, 0x63, 0x74, 0xd1, 0x19, 0x1a, 0x54, 0x72, 0x6f,
      0x6f, 0x74, 0x80, 0x01, 0x12, 0x00, 0x01, 0x86, 0xa0, 0x08, 0x11, 0x1b, 0x24, 0x29, 0x32, 0x44, 0x49, 0x4f, 0x58,
      0x5f, 0x65, 0x6d, 0x7b, 0x7d, 0x7f, 0x82, 0x87, 0x89, 0x8e, 0x97, 0xa2, 0xa5, 0xaf, 0xb8, 0xbb, 0xc0, 0xc2, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc7,
  };
  auto store = loadRemote({{"AdminQuitHotKeyData", archive}});
  auto key = store->adminQuitHotKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->chars(), "q");
  EXPECT_EQ(key->keyCode(), 12);
  EXPECT_EQ(key->modifierFlags(), 0x180000u);

  // Data that is too short, text in place of data, and empty data each give no hot key rather than
  // a failure.
  for (hv::Value bad : {hv::Value(hv::Data{1, 2, 3}), hv::Value("text"), hv::Value(hv::Data{})}) {
    auto other = loadRemote({{"AdminQuitHotKeyData", bad}});
    EXPECT_FALSE(other->adminQuitHotKey());
  }
}

TEST_F(KeysTest, ApexVersionTakesTheFirstNonNullElement) {
  // The versions are JSON text under Properties, mapping a name to a list.
  auto store = loadRemote(
      {{"Properties", hv::Dictionary{{"MAC-APEX-Versions",
                                      R"({"Reader": [null, "11.0", "12.0"], "Nulls": [null, null], "Empty": []})"}}}});
  // The leading null is skipped, so 11.0 is read.
  EXPECT_EQ(store->getApexVersion("Reader").description(), "11.0");
  // A list of only nulls, an empty list and a missing name all give null.
  EXPECT_TRUE(store->getApexVersion("Nulls").isNull());
  EXPECT_TRUE(store->getApexVersion("Empty").isNull());
  EXPECT_TRUE(store->getApexVersion("Missing").isNull());
  // Text that is not valid JSON gives null for every name.
  auto broken = loadRemote({{"Properties", hv::Dictionary{{"MAC-APEX-Versions", "{not json"}}}});
  EXPECT_TRUE(broken->getApexVersion("Reader").isNull());
}

TEST_F(KeysTest, SettersWriteTheirKeys) {
  auto store = loadRemote({});
  store->setisUpgrade(true);
  store->setAllowRefreshFromKeyboard(true);
  store->setExitCodeFilePath("~/exit.log");
  store->disableFinder(true);
  // disableFinder(true) wins over the true written straight into the dictionary on the next line.
  store->mutableDictionary().set("QuitFinderOnLaunch", true);
  EXPECT_EQ(store->isUpgrade(), hv::Value(true));
  EXPECT_TRUE(store->allowRefreshFromKeyboard());
  // A leading ~ is expanded to the home folder.
  EXPECT_EQ(store->exitcodeFilePath(), home.path().string() + "/exit.log");
  EXPECT_FALSE(store->quitFinderOnLaunch());
  EXPECT_EQ(SecurityLevelDescription(4), "Security Level Medium Alternate (4)");
  // A level without a name is described as unknown, with its number kept.
  EXPECT_EQ(SecurityLevelDescription(9), "Unknown Security Level (9)");
}

}  // namespace
}  // namespace settingstest
