/*
 * Checks the page-name vocabulary table against fixed expectations: how many distinct names each
 * path offers, how many rows carry legacy selectors, and which commands the tab window lacks. It
 * also checks that the parsed supported-methods list keeps its two key spellings, its single true
 * callback flag and its overlap with the paths' names. The last test checks how legacy selectors
 * and keys map to script names and which are hidden. namesOn and supportedList feed every
 * comparison, so any change to the table or the list shows up as a count or set difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageVocabulary.h"

namespace {

// Names on any path in the mask; because it builds a set, a name standing on several rows counts
// once.
std::set<std::string> namesOn(unsigned path) {
  std::set<std::string> names;
  for (const HVPageName& row : HVPageVocabulary())
    if (row.paths & path) names.insert(row.name);
  return names;
}

// If parsing fails it records a failure and returns an empty array, so the caller's size ASSERT
// fails instead of indexing a missing value.
hv::Array supportedList() {
  auto parsed = hv::Value::fromJSON(HVJavaScriptAccessible().getSupportedMethods());
  EXPECT_TRUE(parsed.ok() && parsed->isArray());
  return parsed.ok() && parsed->isArray() ? *parsed->asArray() : hv::Array{};
}

TEST(PageVocabularyTest, EachPathKnowsTheNamesItOffers) {
  // Counts of distinct names per path, not of rows.
  EXPECT_EQ(namesOn(kPathPrompt).size(), 176u);
  EXPECT_EQ(namesOn(kPathTabPrompt).size(), 162u);
  EXPECT_EQ(namesOn(kPathBridge).size(), 140u);
  EXPECT_EQ(namesOn(kPathLegacy).size(), 145u);

  // The legacy name table: 145 shown names, six rows whose selectors no method implements,
  // and "IsRemoteDesktopEnabled" standing twice with one selector: 152 rows.
  size_t legacyRows = 0, deadRows = 0;
  for (const HVPageName& row : HVPageVocabulary()) {
    if (!row.legacySelector) continue;
    ++legacyRows;
    // A row with a selector but no path is one the page can never reach.
    if (row.paths == 0) ++deadRows;
  }
  EXPECT_EQ(deadRows, 6u);
  EXPECT_EQ(legacyRows + 1, 152u);

  // Every name of a path reaches a method.
  for (const HVPageName& row : HVPageVocabulary())
    if (row.paths) {
      // Rows on no path may lack a method; every offered name must have one.
      EXPECT_NE(row.call, nullptr) << row.name;
    }
}

TEST(PageVocabularyTest, TabWindowLacksTheMainWindowOnlyCommands) {
  std::set<std::string> missing;
  // HVPageNameFor gives null for a name the tab prompt path does not offer.
  for (const std::string& name : namesOn(kPathPrompt))
    if (!HVPageNameFor(name, kPathTabPrompt)) missing.insert(name);
  const std::set<std::string> expected{
      "GetZoomLevel",  "ReadClipboard",   "GetDisplayAdapters", "DisableAccessibility",
      "CloseBrowser",  "SetClipboard",    "SetZoomLevel",       "CheckIfSupportedApplicationInstalled",
      "StorageSet",    "StorageGetValue", "StorageGetLength",   "StorageGetKey",
      "StorageRemove", "StorageClear"};
  EXPECT_EQ(missing, expected);
}

TEST(PageVocabularyTest, SupportedListKeepsItsQuirks) {
  const hv::Array list = supportedList();
  ASSERT_EQ(list.size(), 181u);
  EXPECT_EQ(list[0]["name"], hv::Value("GetBrowserType"));
  EXPECT_EQ(list[0]["callback"], hv::Value(false));

  size_t lowerKey = 0, upperKey = 0;
  std::vector<size_t> trueEntries;
  std::set<std::string> listed;
  for (size_t i = 0; i < list.size(); ++i) {
    listed.insert(*list[i]["name"].asString());
    // Entries spell the flag "callback" or "callBack"; the flag is read from whichever key the
    // entry has.
    const hv::Value& flag = list[i].asDictionary()->contains("callback") ? list[i]["callback"] : list[i]["callBack"];
    (list[i].asDictionary()->contains("callback") ? lowerKey : upperKey)++;
    if (flag == hv::Value(true)) trueEntries.push_back(i);
  }
  EXPECT_EQ(lowerKey, 148u);
  EXPECT_EQ(upperKey, 33u);
  // 181 entries but 180 distinct names, so one name is listed twice.
  EXPECT_EQ(listed.size(), 180u);
  ASSERT_EQ(trueEntries.size(), 1u);
  // MonitorProcess is the only entry whose flag is true.
  EXPECT_EQ(list[trueEntries[0]]["name"], hv::Value("MonitorProcess"));

  // 196 names in all: the paths' names and the list's. Sixteen names of the paths are not
  // listed; two listed names exist on no path.
  std::set<std::string> onPaths = namesOn(kPathLegacy | kPathBridge | kPathPrompt | kPathTabPrompt);
  std::set<std::string> all = onPaths;
  all.insert(listed.begin(), listed.end());
  // 180 listed names plus 16 unlisted path names give 196, so the paths offer 196 − 2 pathless =
  // 194 names.
  EXPECT_EQ(all.size(), 196u);
  std::set<std::string> unlisted, pathless;
  // set_difference needs sorted ranges, which std::set already provides.
  std::set_difference(onPaths.begin(), onPaths.end(), listed.begin(), listed.end(),
                      std::inserter(unlisted, unlisted.end()));
  std::set_difference(listed.begin(), listed.end(), onPaths.begin(), onPaths.end(),
                      std::inserter(pathless, pathless.end()));
  EXPECT_EQ(unlisted, (std::set<std::string>{"GetLanguageText", "InvokeAutomationScript", "requestPost", "RequestGet",
                                             "requestPostWithoutData", "deleteFile", "DisableAccessibility",
                                             "StopAcrobatListener", "windowPrint", "startTabUI", "addTab", "endTabUI",
                                             "getTabs", "closeTab", "GetSupportedMethods", "addTabEventListener"}));
  EXPECT_EQ(pathless, (std::set<std::string>{"gotoDefaultURL", "StopHttpListener"}));
}

TEST(PageVocabularyTest, LegacyNamesFollowTheTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"printWithPrintPanel:", "PrintDialog"},
      {"configureSecurityWhitelist:blacklist:vmBlocked:appSwitching:", "ConfigureSecurity"},
      {"numberOfMillisecondsSinceReboot", "GetTickCount"},
      {"setProgramId:", "SetProgramID"},
      {"monitorProcessWV:processName:exitCode:callbackMethod:", "MonitorProcess"},
      {"getOSVersion", "GetOSVersion"},
      {"addTabEventListener:eventCallBack:", "addTabEventListener"},
      // A selector the table lacks keeps its whole text, colons included.
      {"exitDescriptionForCode:", "exitDescriptionForCode:"},
  };
  // Each selector maps to its script name; the last case has no table entry and comes back
  // unchanged.
  for (const auto& [selector, name] : cases)
    EXPECT_EQ(HVJavaScriptAccessible::webScriptNameForSelector(selector), name) << selector;

  EXPECT_TRUE(HVJavaScriptAccessible::isSelectorExcludedFromWebScript("_windowDidBecomeKey:"));
  EXPECT_FALSE(HVJavaScriptAccessible::isSelectorExcludedFromWebScript("closeBrowser"));
  // Keys map by table too: "isHybridHalvane" gains a capital, while "resultId" stays as is.
  EXPECT_EQ(HVJavaScriptAccessible::webScriptNameForKey("isHybridHalvane"), "IsHybridHalvane");
  EXPECT_EQ(HVJavaScriptAccessible::webScriptNameForKey("resultId"), "resultId");
  EXPECT_FALSE(HVJavaScriptAccessible::isKeyExcludedFromWebScript("isSecurityEnabled"));
  EXPECT_TRUE(HVJavaScriptAccessible::isKeyExcludedFromWebScript("closeBrowserCalled"));
  // Rows without a method never reach the page.
  EXPECT_EQ(HVPageNameFor("WaitAudio", kPathLegacy), nullptr);
  // WaitAudio has a bridge row but no legacy one, so the legacy lookup gives null.
  EXPECT_NE(HVPageNameFor("WaitAudio", kPathBridge), nullptr);
}

}  // namespace
