/*
 * Holds the table of every name a page can call. Each row gives the paths the name exists on, its
 * legacy selector, its parameter count, how the prompt path writes its result, and a function that
 * runs the call against an HVPageCall. The table is built once on first use and never freed. A
 * lazily built index then maps each name to its row separately per path, and each legacy selector
 * to its page name, so one name can reach a different row on each path. Rows whose services answer
 * later go through answered: an answer given inside the call becomes the call's result, and one
 * given afterwards becomes a single answerLater call.
 */
#include "scripting/HVPageVocabulary.h"

#include <memory>
#include <unordered_map>
#include <utility>

#include "core/MLog.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

// One-letter aliases of the path bits keep each table row on one line.
constexpr unsigned L = kPathLegacy, B = kPathBridge, P = kPathPrompt, T = kPathTabPrompt;
// ALL is 1|2|4|8 = 15, the four paths together; a row with it enters every per-path map.
constexpr unsigned ALL = L | B | P | T;
// Aliases for the promptForm column. EMPTY rows answer the empty text on the prompt path whatever
// their method returns, and DECIMALS writes a whole number with two decimals.
constexpr HVPromptForm AUTO = HVPromptForm::Auto, EMPTY = HVPromptForm::Empty, DECIMALS = HVPromptForm::TwoDecimals;

using R = HVPageResult;
// Each macro expands to a lambda that captures nothing and names its argument c, so it converts to
// the row's plain function pointer. Taking __VA_ARGS__ lets expressions containing commas, such as
// calls with two arguments, pass as one. RUN evaluates its expression only for its effect and
// answers no result.
#define RUN(...)           \
  [](HVPageCall& c) -> R { \
    __VA_ARGS__;           \
    return R::none();      \
  }
// Wraps the expression as a text result; ofText takes an optional, so a service giving
// std::nullopt produces a text result with no text.
#define TEXT(...) [](HVPageCall& c) -> R { return R::ofText(__VA_ARGS__); }
// Wraps a truth value; the result stores it as the integer 1 or 0.
#define FLAG(...) [](HVPageCall& c) -> R { return R::ofBool(__VA_ARGS__); }
// Wraps a 32-bit whole number; the result keeps it in its 64-bit integer field with kind Int32.
#define I32(...) [](HVPageCall& c) -> R { return R::ofInt32(__VA_ARGS__); }
// Wraps a 64-bit whole number, the form most media return codes take in the table.
#define I64(...) [](HVPageCall& c) -> R { return R::ofInt64(__VA_ARGS__); }
// Wraps a floating value, used for the recording duration.
#define REAL(...) [](HVPageCall& c) -> R { return R::ofReal(__VA_ARGS__); }
// Wraps an hv::Value, which the result moves into its json field.
#define JSON(...) [](HVPageCall& c) -> R { return R::ofJson(__VA_ARGS__); }
// KEEP starts work that the service answers by itself, through c.respond or the function from
// answerWhenDone, and returns a deferred result at once; unlike LATER it does not set
// answersLater.
#define KEEP(...)          \
  [](HVPageCall& c) -> R { \
    __VA_ARGS__;           \
    return R::deferred();  \
  }
// A call whose service answers through `answer`: in the call, or later on the main thread.
#define LATER(...) \
  [](HVPageCall& c) -> R { return answered(c, [&c](const std::function<void(R)>& answer) { __VA_ARGS__; }); }
// Call of the rows on no path: they never enter the per-path maps, so no lookup reaches this null
// pointer; only their selectors are indexed.
#define NOTHING nullptr

// Starts the service's work with the function that answers the page: a result given in
// the call is the call's result; one given later goes through the path's answerLater, once.
R answered(HVPageCall& c, const std::function<void(const std::function<void(R)>&)>& start) {
  // State shared by this frame and the answer function, which may run after answered has returned.
  struct Answer {
    // True while start runs, which tells an answer given in the call from one given afterwards.
    bool inCall = true;
    // The answer given during the call, if any; it becomes the call's return value.
    std::optional<R> now;
    // The path's answerLater, cleared after its single use.
    std::function<void(const R&)> later;
  };
  // Held through a shared_ptr so the copies inside the answer function keep it alive after this
  // frame is gone.
  auto answer = std::make_shared<Answer>();
  // Copied now so a late answer calls it without reading c, which may no longer exist by then.
  answer->later = c.answerLater;
  // The answer function takes its result by value, so it can be moved into now during the call.
  start([answer](R result) {
    // During start, only the first result is kept. A service that answers twice before returning
    // yields its first result, and the second is dropped.
    if (answer->inCall) {
      if (!answer->now) answer->now = std::move(result);
      return;
    }
    // exchange empties later before calling it, so a second late answer finds nullptr and goes
    // nowhere; the page is answered once.
    if (auto later = std::exchange(answer->later, nullptr)) later(result);
  });
  // From here on, any answer counts as late and goes through answerLater.
  answer->inCall = false;
  // The service answered inside start, so the page gets the result now and answerLater is left
  // unused.
  if (answer->now) return std::move(*answer->now);
  // No answer yet: the flag tells the bridge to hold the page's later calls until answerLater has
  // run.
  c.answersLater = true;
  return R::deferred();
}

// Store logs its outcome and the size of what it stored, never the content.
R store(HVPageCall& c) {
  // The content is read with lastArg, so the bridge takes it from the end of the page's list while
  // the other paths take position 1.
  const std::string name = c.text(0), content = c.text(lastArg(1));
  const bool stored = c.data().store(name, content);
  // Only the size and outcome are logged; storing "abc" successfully writes "Store 3 bytes: YES".
  hv::SystemLog::write(fmt::format("Store {} bytes: {}", content.size(), stored ? "YES" : "NO"));
  // The page learns whether data services stored the content under that name.
  return R::ofBool(stored);
}

// The bridge plays only a text; any other argument answers 0 without playing.
R playAudio(HVPageCall& c) {
  // On the bridge and legacy paths a missing argument reads as null, which is not a string; a
  // missing prompt piece reads as the empty text.
  const hv::Value& url = c.value(0);
  // A number, null or any other non-string answers 0, and media is not asked to play.
  if (!url.isString()) return R::ofInt64(0);
  // The media service's return code, widened to 64 bits.
  return R::ofInt64(c.media().playAudio(*url.asString()));
}

// On the bridge the list is answered parsed; the other paths answer the text.
R supportedMethodsParsed(HVPageCall& c) {
  // The list arrives as text from the accessible object and is parsed here for the bridge.
  const std::string text = c.object.getSupportedMethods();
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(text);
  // Falls back when the text is not JSON, or parses to something other than an array, such as an
  // object.
  if (!parsed.ok() || !parsed->isArray()) {
    // The log gives the parse error's description, or "not an array" when the text parsed but had
    // the wrong shape.
    HVLOG_ERROR("Exception in getsupportedMethods: {}", parsed.ok() ? "not an array" : parsed.error().description);
    // The page still receives the list, as the unparsed text.
    return R::ofText(text);
  }
  // A JSON array reaches the bridge as a structured value rather than text.
  return R::ofJson(std::move(*parsed));
}

// A tab answer in the form of the path: prefixed text on the prompt paths; on the legacy
// engine a thrown reason or the promise its script makes.
R tabAnswer(HVPageCall& c, const HVTabAnswer& answer) {
  // Every path except legacy gets the tab answer's prefixed text.
  if (c.path != kPathLegacy) return R::ofText(answer.prefixed());
  // The tab service turns the answer into a script value and an optional exception for the legacy
  // engine.
  HVPageTabInterface::LegacyForm legacy = c.object.tabs().legacyForm(answer);
  // The value part becomes a JSON result.
  R result = R::ofJson(std::move(legacy.value));
  // Carries the exception the legacy call throws into the page, when the answer has one.
  result.exception = std::move(legacy.exception);
  // The legacy engine receives the value and the exception together in one result.
  return result;
}

// A name can have several rows with disjoint path sets. IsSecure, for example, answers true on the
// bridge but asks system services on the prompt paths, and HVPageNameFor picks the row by path.
const std::vector<HVPageName>& rows() {
  // Built on the first call and never deleted, so row pointers and the name views held by the
  // index stay valid for the rest of the process, including at exit. The vector is not changed
  // after construction, so its element addresses stay put.
  static const auto* table = new std::vector<HVPageName>{
      // ---- facts of the machine and the browser
      {"GetBrowserType", B | P | T, nullptr, 0, AUTO, TEXT(c.object.getHalvaneType())},
      {"GetHalvaneType", ALL, "getHalvaneType", 0, AUTO, TEXT(c.object.getHalvaneType())},
      {"GetHalvaneVersion", ALL, "getHalvaneVersion", 0, AUTO, TEXT(c.object.getHalvaneVersion())},
      {"GetOSVersion", ALL, "getOSVersion", 0, AUTO, TEXT(c.object.getOSVersion())},
      {"GetSystemMemory", ALL, "getSystemMemory", 0, AUTO, TEXT(c.object.getSystemMemory())},
      {"GetProcessor", ALL, "getProcessor", 0, AUTO, TEXT(c.object.getProcessor())},
      {"GetSerial", ALL, "getSerial", 0, AUTO, TEXT(c.object.getSerial())},
      {"GetModel", ALL, "getModel", 0, AUTO, TEXT(c.object.getModel())},
      {"GetMACAddress", ALL, "getMACAddress", 0, AUTO, TEXT(c.object.getMACAddress())},
      {"GetActiveMACAddress", ALL, "getActiveMACAddress", 0, AUTO, TEXT(c.object.getActiveMACAddress())},
      {"GetNetworkName", ALL, "getNetworkName", 0, AUTO, TEXT(c.object.getNetworkName())},
      {"GetNetworkUser", ALL, "getNetworkUser", 0, AUTO, TEXT(c.object.getNetworkUser())},
      {"GetUUID", ALL, "getUUID", 0, AUTO, TEXT(c.object.getUUID())},
      {"GetMachineID", ALL, "getMachineID", 0, AUTO, TEXT(c.object.getMachineID())},
      {"GetFingerprint", ALL, "getFingerprint", 0, AUTO, TEXT(c.object.getFingerprint())},
      {"GetProcesses", ALL, "getProcessesAsXML", 0, AUTO, TEXT(c.object.getProcessesAsXML())},
      {"GetNetworkType", ALL, "getNetworkType", 0, AUTO, TEXT(c.system().getNetworkType())},
      {"IsWireless", ALL, "isWireless", 0, AUTO, FLAG(c.system().isWireless())},
      {"GetActiveIPAddress", L | P | T, "getActiveIPAddress", 0, AUTO, TEXT(c.system().getActiveIPAddress())},
      {"DoNetworkDiag", ALL, "doNetworkDiag", 0, AUTO, TEXT(c.system().doNetworkDiag())},
      {"IsNetworkCache", ALL, "isNetworkCache", 0, AUTO, FLAG(c.system().isNetworkCache())},
      {"IsNetworkPath", ALL, "isNetworkPath", 0, AUTO, FLAG(c.system().isNetworkPath())},
      // Answered once the request has ended, off the main thread.
      {"CheckFirewall", ALL, "checkFirewallUsingURL:", 1, AUTO,
       LATER(c.system().checkFirewallUsingURL(c.text(0), [answer](int64_t code) { answer(R::ofInt64(code)); }))},
      {"GetPlatform", ALL, "getPlatform", 0, AUTO, TEXT(c.system().getPlatform())},
      {"GetDisplayAdapters", P, nullptr, 0, AUTO, TEXT(c.system().getDisplayAdapters())},
      {"GetProcessHash", L | P | T, "getProcessHash:", 1, AUTO, TEXT(c.system().getProcessHash(c.text(0)))},
      {"GetProcessCandidateCDHashFull", L | P | T, "getProcessCandidateCDHashFull:", 1, AUTO,
       TEXT(c.system().getProcessCandidateCDHashFull(c.text(0)))},
      {"GetMicrophoneAccess", ALL, "getMicrophoneAccess", 0, AUTO, FLAG(c.system().getMicrophoneAccess())},
      {"GetCameraAccess", ALL, "getCameraAccess", 0, AUTO, FLAG(c.system().getCameraAccess())},
      {"IsSecure", B, nullptr, 0, AUTO, FLAG(true)},
      {"IsSecure", P | T, nullptr, 0, AUTO, FLAG(c.system().isSecure())},
      {"IsHalvane", B, nullptr, 0, AUTO, FLAG(c.object.isHalvane())},
      {"IsHybridHalvane", B, nullptr, 0, AUTO, FLAG(c.object.isHybridHalvane())},
      {"IsSecurityEnabled", B | P | T, nullptr, 0, AUTO, FLAG(c.object.isSecurityEnabled())},
      {"IsDownloadPrintBrowser", B | P | T, nullptr, 0, AUTO, FLAG(c.object.isDownloadPrintBrowser())},
      // The bridge checks the whole argument list and answers without a result.
      {"VerifyDevices", B, nullptr, 1, AUTO, RUN(c.system().verifyDevices(hv::Value(c.arguments)))},
      {"VerifyDevices", L | P | T, "verifyDevices:", 1, AUTO, TEXT(c.system().verifyDevices(c.value(0)))},
      {"GetTickCount", L | B, "numberOfMillisecondsSinceReboot", 0, AUTO,
       I32(c.system().numberOfMillisecondsSinceReboot())},
      {"GetTickCount", P | T, nullptr, 0, AUTO, JSON(c.system().getTickCount())},

      // ---- clipboard, editing, window visibility and zoom
      {"Paste", ALL, "paste", 0, AUTO, RUN(c.system().paste())},
      {"Cut", ALL, "cut", 0, AUTO, RUN(c.system().cut())},
      {"Copy", ALL, "copy", 0, AUTO, RUN(c.system().copy())},
      {"Undo", ALL, "undo", 0, AUTO, RUN(c.system().undo())},
      {"Redo", ALL, "redo", 0, AUTO, RUN(c.system().redo())},
      {"ClearClipboard", ALL, "clearPasteBoard", 0, AUTO, I64(c.system().clearPasteBoard())},
      {"ReadClipboard", P, nullptr, 0, AUTO, TEXT(c.system().readClipBoard())},
      {"SetClipboard", P, nullptr, 1, AUTO, RUN(c.system().setClipboard(c.text(0)))},
      {"Hide", ALL, "hide", 0, AUTO, RUN(c.system().hide())},
      {"Show", ALL, "show", 0, AUTO, RUN(c.system().show())},
      {"GetZoomLevel", P, nullptr, 0, AUTO, TEXT(c.system().getZoomLevel())},
      {"SetZoomLevel", P, nullptr, 1, AUTO, RUN(c.system().setZoomLevel(c.text(0)))},

      // ---- closing and the home pages
      {"CloseBrowser", L | B | P, "closeBrowser", 0, AUTO, RUN(c.object.closeBrowserFromPage(c))},
      {"CloseWindow", B, nullptr, 0, AUTO, RUN(c.object.closeBrowser())},
      {"GoToDefaultURL", ALL, "gotoDefaultURL", 0, AUTO, RUN(c.object.gotoDefaultURL())},
      {"GoToAlternateURL", ALL, "gotoAlternateURL", 0, AUTO, RUN(c.object.gotoAlternateURL())},
      {"CloseWindows", ALL, "closeSecondaryWindows", 0, AUTO, RUN(c.controls().closeSecondaryWindows())},
      {"ExitHalvane", ALL, "exitHalvane:", 1, AUTO, RUN(c.applications().exitHalvane(c.object, c.int32(0)))},

      // ---- identity and session
      {"GetResultID", ALL, "getResultID", 0, AUTO, TEXT(c.object.getResultID())},
      {"SetResultID", ALL, "setResultID:", 1, AUTO, RUN(c.object.setResultID(c.described(0)))},
      {"SetResultId", ALL, "setResultId:", 1, AUTO, RUN(c.object.setResultID(c.described(0)))},
      {"SetSessionProperties", P | T, nullptr, 1, AUTO, RUN(c.object.setSessionProperties(c.text(0)))},
      {"GetSessionProperties", P | T, nullptr, 0, AUTO, TEXT(c.object.getSessionProperties())},
      {"GetGUID", ALL, "getGUID", 0, AUTO, TEXT(c.data().getGUID())},
      {"SetGUID", ALL, "setGUID:", 1, AUTO, RUN(c.data().setGUID(c.text(0)))},
      {"SetInstitutionID", ALL, "setInstitutionId:", 1, AUTO, RUN(c.data().setInstitutionId(c.text(0)))},
      {"SetInstitution", ALL, "setInstitution:", 1, AUTO, RUN(c.data().setInstitution(c.text(0)))},
      {"GetProgramID", B | P | T, nullptr, 0, AUTO, TEXT(c.data().getProgramID())},
      {"SetProgramID", L, "setProgramId:", 1, AUTO, RUN(c.data().setProgramId(c.text(0)))},
      {"SetProgramID", B | P | T, nullptr, 1, EMPTY, RUN(c.data().setProgram(c.text(0)))},
      {"SetProgram", ALL, "setProgram:", 1, EMPTY, RUN(c.data().setProgram(c.text(0)))},
      {"GetLanguageCode", B | P | T, nullptr, 0, AUTO, TEXT(c.data().getLanguageCode())},
      {"SetLanguage", ALL, "setLanguage:", 1, AUTO, RUN(c.data().setLanguage(c.text(0)))},
      {"SetLanguageText", ALL, "setLanguageTextKey:text:", 2, AUTO,
       RUN(c.data().setLanguageTextKey(c.text(0), c.text(lastArg(1))))},
      {"GetLanguageText", L, "customLanguageTextForKey:defaultValue:", 2, AUTO,
       TEXT(c.data().customLanguageTextForKey(c.text(0), c.text(1)))},
      {"SetCandidateID", P | T, nullptr, 1, AUTO, RUN(c.data().setCandidateID(c.text(0)))},
      {"GetCandidateID", P | T, nullptr, 0, AUTO, TEXT(c.data().getCandidateID())},
      {"SetParameters", ALL, "setParameters:", 1, EMPTY, RUN(c.data().setParameters(c.text(0)))},
      // Answered once the new settings are in place: the page's later calls run on them.
      {"SetConfiguration", ALL, "setConfiguration:institutionCode:", 2, EMPTY,
       LATER(c.data().setConfiguration(c.text(0), c.text(lastArg(1)), [answer] { answer(R::none()); }))},
      {"GetMessages", ALL, "getMessages", 0, AUTO, LATER(c.data().getMessages([answer] { answer(R::none()); }))},
      {"GetToken", ALL, "getToken:", 1, AUTO, TEXT(c.data().getToken(c.text(0)))},
      {"LogTestComplete", ALL, "logTestComplete:", 1, AUTO, RUN(c.data().logTestComplete(c.text(0)))},

      // ---- data files, paths and page storage
      {"SetValue", ALL, "setKeyValue:value:", 2, AUTO, RUN(c.data().setKeyValue(c.text(0), c.text(lastArg(1))))},
      {"GetValue", ALL, "getKeyValue:", 1, AUTO, TEXT(c.data().getKeyValue(c.text(0)))},
      {"Store", ALL, "store:fileContent:", 2, AUTO, store},
      {"Retrieve", ALL, "retrieve:", 1, AUTO, TEXT(c.data().retrieve(c.text(0)))},
      {"SetDataFileBasePath", ALL, "setBaseUrl:", 1, AUTO, RUN(c.data().setBaseUrl(c.text(0)))},
      {"DownloadDataFilesAsync", ALL, "downloadDataFilesAsync:", 1, AUTO,
       I32(c.data().downloadDataFilesAsync(c.text(0)))},
      {"VerifyDataFileStatusAsync", ALL, "verifyDataFileStatusAsync:", 1, AUTO,
       RUN(c.data().verifyDataFileStatusAsync(c.text(0)))},
      {"AppCheckIfFilesInstalled", ALL, "appCheckIfFilesInstalled:language:", 2, AUTO,
       I32(c.data().appCheckIfFilesInstalled(c.text(0), c.text(lastArg(1))))},
      // Answered once their file work, off the main thread, is done.
      {"RestoreFiles", P | T, nullptr, 2, AUTO,
       KEEP(c.data().restoreDataFiles(c.text(0), c.text(1), c.answerWhenDone()))},
      {"BackupFiles", P | T, nullptr, 4, AUTO,
       KEEP(c.data().backupDataFile(c.text(0), c.text(1), c.text(2), c.text(3), c.answerWhenDone()))},
      {"GetPath", ALL, "getPath", 0, AUTO, TEXT(c.data().getPath())},
      {"GetDefaultPath", ALL, "defaultPath", 0, AUTO, TEXT(c.data().defaultPath())},
      {"QueryBrowserPath", ALL, "queryBrowserPath", 0, AUTO, TEXT(c.data().queryBrowserPath())},
      {"View", ALL, "openPath:", 1, AUTO, I32(c.data().openPath(c.text(0)))},
      {"deleteFile", L, "deleteFile:", 1, AUTO, FLAG(c.data().deleteFile(c.text(0)))},
      // Answered once the exchange has ended, off the main thread.
      {"requestPost", L, "requestPost:data:", 2, AUTO,
       LATER(c.data().requestPost(c.text(0), c.text(1), [answer](auto text) { answer(R::ofText(std::move(text))); }))},
      {"RequestGet", L, "requestGet:data:", 2, AUTO,
       LATER(c.data().requestGet(c.text(0), c.text(1), [answer](auto text) { answer(R::ofText(std::move(text))); }))},
      {"requestPostWithoutData", L, "requestPostWithoutData:", 1, AUTO,
       LATER(c.data().requestPostWithoutData(c.text(0), [answer] { answer(R::ofText(std::nullopt)); }))},
      {"StorageSet", P, nullptr, 2, AUTO, RUN(c.data().storageSet(c.text(0), c.text(1)))},
      {"StorageGetValue", P, nullptr, 1, AUTO, TEXT(c.data().storageGetValue(c.text(0)))},
      {"StorageGetLength", P, nullptr, 0, AUTO, I64(c.data().storageGetLength())},
      {"StorageGetKey", P, nullptr, 1, AUTO, TEXT(c.data().storageGetKey(c.text(0)))},
      {"StorageRemove", P, nullptr, 1, AUTO, RUN(c.data().storageRemove(c.text(0)))},
      {"StorageClear", P, nullptr, 0, AUTO, RUN(c.data().storageClear())},

      // ---- external applications
      {"LaunchApplication", ALL, "launchApplication:", 1, AUTO, RUN(c.object.launchApplicationFromPage(c.text(0)))},
      {"ReadinessLaunch", ALL, "readinessLaunch:appName:", 2, AUTO,
       RUN(c.applications().readinessLaunch(c.text(0), c.text(lastArg(1))))},
      {"MonitorApplication", ALL, "monitorApplication:", 1, AUTO, RUN(c.applications().monitorApplication(c.text(0)))},
      {"Activate", ALL, "activateApplication:", 1, AUTO, RUN(c.applications().activateApplication(c.text(0)))},
      {"EnvironmentCheck", ALL, "environmentCheck:appName:", 2, AUTO,
       I32(c.applications().environmentCheck(c.text(0), c.text(lastArg(1))))},
      {"KillApplication", L | P | T, "killApplication", 0, AUTO, RUN(c.applications().killApplication())},
      {"RestoreApplicationPreferences", L | P | T, "restoreApplicationPreferences", 0, AUTO,
       FLAG(c.applications().restoreApplicationPreferences())},
      {"MinimizeHalvane", L | P | T, "minimizeHalvane", 0, AUTO, RUN(c.applications().minimizeHalvane())},
      {"MaximizeHalvane", L | P | T, "maximizeHalvane", 0, AUTO, RUN(c.applications().maximizeHalvane())},
      {"IsApplicationConnected", L | P | T, "isApplicationConnected", 0, AUTO,
       FLAG(c.applications().isApplicationConnected())},
      {"StopWebSocketServer", L | P | T, "stopWebSocketServer", 0, AUTO, RUN(c.applications().stopWebSocketServer())},
      {"CopyAcrobatDocument", P | T, nullptr, 3, AUTO,
       FLAG(c.applications().copyAcrobatDocumentsFrom(c.text(0), c.text(1), c.flag(2)))},
      {"InitVenla", P | T, nullptr, 0, AUTO, TEXT(c.applications().venlaInit())},
      {"SetupApplicationWindow", P | T, nullptr, 1, AUTO, RUN(c.applications().setupApplicationWindow(c.text(0)))},
      {"SendToAcrobat", P | T, nullptr, 1, AUTO, RUN(c.applications().sendToAcrobat(c.text(0)))},
      {"PathwayNavigation", P | T, nullptr, 1, AUTO, RUN(c.applications().pathwayNavigation(c.text(0)))},
      {"CheckAccessibilityPermission", P | T, nullptr, 0, AUTO, FLAG(c.applications().checkAccessibilityPermission())},
      {"OpenSystemSettings", P | T, nullptr, 1, AUTO, RUN(c.applications().openSystemSettings(c.text(0)))},
      {"GetLastHeartbeat", P | T, nullptr, 0, AUTO, JSON(c.applications().getLastAcrobatHeartBeat())},
      {"RestartApplication", P | T, nullptr, 0, AUTO, RUN(c.applications().restartApplication())},
      {"HandleAcrobatNavigation", P | T, nullptr, 0, AUTO, RUN(c.applications().handleAcrobatNavigation())},
      {"CheckIfSupportedApplicationInstalled", P, nullptr, 0, AUTO,
       FLAG(c.applications().checkIfSupportedApplicationInstalled())},
      {"StopAcrobatListener", P | T, nullptr, 0, AUTO, RUN(c.applications().stopAcrobatListener())},
      {"InvokeAutomationScript", L, "invokeAutomationScript:name:", 2, AUTO,
       TEXT(c.applications().invokeAutomationScript(c.text(0), c.text(1)))},
      {"MonitorProcess", L, "monitorProcessWV:processName:exitCode:callbackMethod:", 4, AUTO,
       RUN(c.applications().monitorProcessWV(c.value(0), c.value(1), c.value(2), c.value(3)))},
      {"MonitorProcess", B, nullptr, 1, AUTO, KEEP(c.applications().monitorProcessWK(*c.request, c.respond))},
      {"StartAcrobatListener", B, nullptr, 1, AUTO, KEEP(c.object.startAcrobatListenerFromPage(c.int32(0), c.respond))},

      // ---- audio, recording, printing and speech
      {"PlayAudio", ALL, "playAudio:", 1, AUTO, playAudio},
      {"QueryVolume", ALL, "queryVolume", 0, AUTO, I64(c.media().queryVolume())},
      {"QueryAudioLength", ALL, "queryAudioLength", 0, DECIMALS, I64(c.media().queryAudioLength())},
      {"QueryAudioProgress", ALL, "queryAudioProgress", 0, AUTO, I64(c.media().queryAudioProgress())},
      {"StopAudio", ALL, "stopPlayingAudio", 0, AUTO, I64(c.media().stopPlayingAudio())},
      {"PauseAudio", ALL, "pausePlayingAudio", 0, AUTO, I64(c.media().pausePlayingAudio())},
      {"ContinueAudio", ALL, "continuePlayingAudio", 0, AUTO, I64(c.media().continuePlayingAudio())},
      {"WaitAudio", B, nullptr, 0, AUTO, RUN()},
      {"QueryAudioBrowserVersion", ALL, "queryAudioBrowserVersion", 0, AUTO,
       TEXT(c.media().queryAudioBrowserVersion())},
      {"QueryWaveFormat", ALL, "queryWaveFormat", 0, AUTO, TEXT(c.media().queryWaveFormat())},
      {"StartRecording", ALL, "startRecordingUsingType:quality:defaultVolume:volume:", 4, AUTO,
       I64(c.media().startRecordingUsingType(c.int64(0), c.int64(1), c.int64(2), c.int64(3)))},
      {"StopRecording", ALL, "stopRecording", 0, AUTO, I64(c.media().stopRecording())},
      {"DeleteRecording", ALL, "deleteCurrentRecording", 0, AUTO, I64(c.media().deleteCurrentRecording())},
      {"PauseRecording", ALL, "pauseCurrentRecording", 0, AUTO, I64(c.media().pauseCurrentRecording())},
      {"ContinueRecording", ALL, "continueCurrentRecording", 0, AUTO, I64(c.media().continueCurrentRecording())},
      {"PlayRecording", ALL, "playCurrentRecording", 0, AUTO, I64(c.media().playCurrentRecording())},
      {"SaveRecording", ALL, "saveRecordingUsingURL:", 1, AUTO, I64(c.media().saveRecordingUsingURL(c.text(0)))},
      {"ReplayRecording", ALL, "replayRecording:cache:", 2, AUTO,
       LATER(c.media().replayRecording(c.text(0), c.text(lastArg(1)),
                                       [answer](int64_t code) { answer(R::ofInt64(code)); }))},
      {"IsRecordingComplete", ALL, "isRecordingComplete", 0, AUTO, FLAG(c.media().isRecordingComplete())},
      {"GetRecordingDuration", ALL, "getRecordingDuration", 0, AUTO, REAL(c.media().getRecordingDuration())},
      {"QueryRecordingName", ALL, "currentRecordingFilename", 0, AUTO, TEXT(c.media().currentRecordingFilename())},
      {"GetSpeechRecognitionAccess", P | T, nullptr, 0, AUTO, FLAG(c.system().enableSpeechRecognition())},
      {"GetPrinters", ALL, "getListOfPrinters", 0, AUTO, TEXT(c.media().getListOfPrinters())},
      {"PrintSilent", ALL, "printSilent:", 1, AUTO, RUN(c.media().printSilent(c.text(0)))},
      {"PrintDialog", ALL, "printWithPrintPanel:", 1, AUTO, RUN(c.media().printWithPrintPanel(c.text(0)))},
      {"SetPageSetup", ALL, "setPageSetupSize:orientation:", 2, AUTO,
       RUN(c.media().setPageSetupSize(c.text(0), c.text(lastArg(1))))},
      {"DownloadAndPrintPDF", ALL, "downloadPrintPDF:path:printer:", 3, AUTO,
       LATER(c.media().downloadPrintPDF(c.text(0), c.text(1), c.text(lastArg(2)),
                                        [answer](int32_t code) { answer(R::ofInt32(code)); }))},
      {"windowPrint", P | T, nullptr, 0, AUTO, RUN(c.media().print())},

      // ---- lockdown and logging controls
      {"DisableSecurity", ALL, "disableSecurity", 0, AUTO, RUN(c.controls().disableSecurity())},
      {"EnableSecurity", ALL, "enableSecurity:", 1, AUTO, RUN(c.controls().enableSecurity(c.int32(0)))},
      {"EnableSecurityWithoutAAC", P | T, nullptr, 1, AUTO, RUN(c.controls().enableSecurityWithoutAAC(c.int32(0)))},
      {"DisableAccessibility", P, nullptr, 0, AUTO, RUN(c.object.disableAccessibilityOnce())},
      {"DisableRefresh", ALL, "disableRefresh", 0, AUTO, RUN(c.controls().disableRefresh())},
      {"EnableRefresh", ALL, "enableRefresh", 0, AUTO, RUN(c.controls().enableRefresh())},
      {"ConfigureAlternateURL", ALL, "configureAlternateURL:", 1, AUTO,
       RUN(c.controls().configureAlternateURL(c.text(0)))},
      {"ConfigureBlacklist", ALL, "configureBlacklist:", 1, AUTO, RUN(c.controls().configureBlacklist(c.text(0)))},
      {"ConfigureDomainWhitelist", ALL, "configureDomainWhitelist:", 1, AUTO,
       RUN(c.controls().configureDomainWhitelist(c.text(0)))},
      {"ConfigureLogPath", ALL, "configureLogPath:", 1, AUTO, RUN(c.controls().configureLogPath(c.text(0)))},
      {"ConfigureWhitelist", ALL, "configureWhitelist:", 1, AUTO, RUN(c.controls().configureWhitelist(c.text(0)))},
      {"ConfigureExitIfApplicationNotPaused", ALL, "configureExitIfApplicationNotPaused:", 1, AUTO,
       RUN(c.controls().configureExitIfApplicationNotPaused(c.flag(0)))},
      {"ConfigureExitIfBlacklistNotPaused", ALL, "configureExitIfBlacklistNotPaused:", 1, AUTO,
       RUN(c.controls().configureExitIfBlacklistNotPaused(c.flag(0)))},
      {"ConfigureExitIfCtrlAltDel", ALL, "configureExitIfCtrlAltDel:", 1, AUTO,
       RUN(c.controls().configureExitIfCtrlAltDel(c.flag(0)))},
      {"ConfigureLogging", ALL, "configureLogging:", 1, AUTO, RUN(c.controls().configureLogging(c.flag(0)))},
      {"ConfigureAllowTaskSwitching", ALL, "configureAllowTaskSwitching:", 1, AUTO,
       RUN(c.controls().configureAllowTaskSwitching(c.flag(0)))},
      {"ConfigureAllowVirtualMachine", ALL, "configureAllowVirtualMachine:", 1, AUTO,
       RUN(c.controls().configureAllowVirtualMachine(c.flag(0)))},
      {"ConfigureSecurity", ALL, "configureSecurityWhitelist:blacklist:vmBlocked:appSwitching:", 4, AUTO,
       RUN(c.controls().configureSecurityWhitelist(c.text(0), c.text(1), c.int32(2), c.int32(lastArg(3))))},
      {"ConfigureViolationURL", ALL, "configureViolationURL:types:", 2, AUTO,
       RUN(c.controls().configureViolationURL(c.text(0), c.int32(lastArg(1))))},
      {"ClearLog", ALL, "clearLog", 0, AUTO, RUN(c.controls().clearLog())},
      {"GetLogFile", ALL, "logFileContents", 0, AUTO, TEXT(c.controls().logFileContents())},
      {"LogMessage", ALL, "logMessage:", 1, AUTO, RUN(c.controls().logMessage(c.text(0)))},
      {"IsApplicationRunning", ALL, "isApplicationRunning", 0, AUTO, FLAG(c.controls().isApplicationRunning())},
      {"IsBlacklistProcessRunning", ALL, "isBlacklistProcessRunning", 0, AUTO,
       FLAG(c.controls().isBlacklistProcessRunning())},
      {"IsRemoteDesktopEnabled", ALL, "isRemoteDesktopEnabled", 0, AUTO, FLAG(c.controls().isRemoteDesktopEnabled())},
      {"IsVirtualMachine", ALL, "isVirtualMachine", 0, AUTO, FLAG(c.controls().isVirtualMachine())},

      // ---- tabs
      {"startTabUI", L | P | T, "startTabUI:", 1, AUTO,
       [](HVPageCall& c) { return tabAnswer(c, c.object.tabs().startTabUI(c.value(0))); }},
      {"addTab", L | P | T, "addTab:", 1, AUTO,
       [](HVPageCall& c) { return tabAnswer(c, c.object.tabs().addTab(c.value(0))); }},
      {"endTabUI", L | P | T, "endTabUI", 0, AUTO,
       [](HVPageCall& c) { return tabAnswer(c, c.object.tabs().endTabUI(c.path == kPathLegacy)); }},
      {"getTabs", L | P | T, "getTabs", 0, AUTO, [](HVPageCall& c) { return tabAnswer(c, c.object.tabs().getTabs()); }},
      {"closeTab", L | P | T, "closeTab:", 1, AUTO,
       [](HVPageCall& c) { return tabAnswer(c, c.object.tabs().closeTab(c.text(0))); }},
      {"addTabEventListener", L, "addTabEventListener:eventCallBack:", 2, AUTO,
       RUN(c.object.tabs().addTabEventListener(c.text(0), c.value(1)))},
      {"addTabEventListener", B, nullptr, 1, AUTO, KEEP(c.object.addTabEventListenerFromPage(c.value(0), c.respond))},
      {"StartHiddenURL", L | P | T, "startHiddenURL:", 1, AUTO, RUN(c.controls().startHiddenURL(c.text(0)))},

      // ---- callbacks kept for later events
      {"RegisterErrorCallbacks", B, nullptr, 0, AUTO, KEEP(c.object.registerErrorCallBack(c.respond))},
      {"RegisterNetworkCallback", B, nullptr, 0, AUTO, KEEP(c.object.registerNetworkCallBack(c.respond))},
      {"RegisterPowerCallback", B, nullptr, 0, AUTO, KEEP(c.object.registerPowerCallBack(c.respond))},
      {"RegisterExitCallbacks", B, nullptr, 0, AUTO, KEEP(c.object.registerExitCallBack(c.respond))},
      {"MonitorZoomLevel", B, nullptr, 1, AUTO, KEEP(c.object.monitorZoomLevelCallBack(c.respond))},

      // ---- the vocabulary itself
      {"GetSupportedMethods", L | P | T, "getSupportedMethods", 0, AUTO, TEXT(c.object.getSupportedMethods())},
      {"GetSupportedMethods", B, nullptr, 0, AUTO, supportedMethodsParsed},

      // ---- legacy table rows whose selectors no method implements: never shown to the page
      {"WaitAudio", 0, "waitAudio", 0, AUTO, NOTHING},
      {"SetCandidateID", 0, "SetCandidateID:", 1, AUTO, NOTHING},
      {"GetCandidateID", 0, "GetCandidateID:", 1, AUTO, NOTHING},
      {"MonitorZoomLevel", 0, "monitorZoomlevelCallback:eventCallBack:", 2, AUTO, NOTHING},
      {"simulateClickTab", 0, "simulateClickTab:", 1, AUTO, NOTHING},
      {"simulateNavigation", 0, "simulateNavigation:url:", 2, AUTO, NOTHING},
  };
  // Every caller shares this one vector.
  return *table;
}

#undef RUN
#undef TEXT
#undef FLAG
#undef I32
#undef I64
#undef REAL
#undef JSON
#undef KEEP
#undef LATER
#undef NOTHING

// Lookup maps built from the table; their keys are string_views of the rows' literal names and
// selectors.
struct Index {
  // One map per path, indexed by bitOf: 0 legacy, 1 bridge, 2 prompt, 3 tab prompt.
  std::unordered_map<std::string_view, const HVPageName*> byPath[4];
  // Maps each legacy selector to its page name, including selectors from rows on no path.
  std::unordered_map<std::string_view, std::string_view> legacyNames;
};

// Built once, on the first lookup, from rows(); like the table, it is never deleted.
const Index& index() {
  static const auto* built = [] {
    auto* index = new Index;
    for (const HVPageName& row : rows()) {
      // Bit n tests 1u<<n, matching the enum values 1, 2, 4 and 8; GetTickCount's first row, with
      // paths L|B = 3, enters maps 0 and 1. emplace keeps the first row for a key, so if two rows
      // shared a name on one path, the earlier one would serve.
      for (unsigned bit = 0; bit < 4; ++bit)
        if (row.paths & (1u << bit)) index->byPath[bit].emplace(row.name, &row);
      // Rows with paths 0 still enter here; waitAudio maps to WaitAudio even though that row has
      // no call.
      if (row.legacySelector) index->legacyNames.emplace(row.legacySelector, row.name);
    }
    // The pointer escapes into the static, so the maps live as long as the table they point into.
    return index;
  }();
  // Every lookup reads this single index.
  return *built;
}

// Turns a single path value into its map index.
unsigned bitOf(HVPagePath path) {
  // Each case matches one enumerator, in the same order as the bits tested when building.
  switch (path) {
    case kPathLegacy: return 0;
    case kPathBridge: return 1;
    case kPathPrompt: return 2;
    case kPathTabPrompt: return 3;
  }
  // Reached only for a value that is none of the four, such as a combination of bits, which then
  // reads the legacy map.
  return 0;
}

}  // namespace

// Rows in table order, for callers that walk the whole vocabulary.
const std::vector<HVPageName>& HVPageVocabulary() { return rows(); }

// Returns nullptr when the name does not exist on that path; GetDisplayAdapters is found on
// kPathPrompt but not on kPathTabPrompt.
const HVPageName* HVPageNameFor(std::string_view name, HVPagePath path) {
  // Selects the map for this path; building the index on first use happens here.
  const auto& names = index().byPath[bitOf(path)];
  auto found = names.find(name);
  // The returned pointer is into the static table, so callers may keep it.
  return found == names.end() ? nullptr : found->second;
}

// "checkFirewallUsingURL:" returns "CheckFirewall"; a selector absent from the table returns
// nullopt.
std::optional<std::string> HVLegacyNameForSelector(std::string_view selector) {
  const auto& names = index().legacyNames;
  auto found = names.find(selector);
  // Absent covers selectors that no row names, though rows on no path do count as present.
  if (found == names.end()) return std::nullopt;
  // Copies the name into a string the caller owns.
  return std::string(found->second);
}
