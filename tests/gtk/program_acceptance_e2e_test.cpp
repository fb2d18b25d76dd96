// The program as a test taker and a test provider meet it: the program bundle (the test
// preset's build of the release bundle) under the tests' Xvfb, against the loopback fake
// service, with a scripted exam page that sends home what it finds. One program run covers
// many checks, so the suite stays a few runs long. Every run ends with its exit code, a
// normal exit status, the desktop's preferences as they were seeded, no restore file and no
// relaunch guard, after a screenshot that is not blank.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/fake_service/fake_provider_service.h"
#include "gtk/toolkit_leaks.h"
#include "gtk/web_processes.h"
#include "gtk/x_screen.h"
#include "gtk/xvfb_display.h"
#include "gtk/xvfb_server.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/value.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/hang_guard.h"
#include "support/real_desktop.h"
#include "support/started_past_the_internet_check.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"
// Last: X's headers define names the others use.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
using hvtest::FakeProviderService;

// Real seconds. Hang guards only: a run on a loaded two-core machine with sanitizers takes
// a fraction of them.
constexpr double kStepBound = hvtest::kHangGuardSeconds;
constexpr double kExitBound = hvtest::kHangGuardSeconds;

std::optional<hv::Value> readPlist(const fs::path& path) {
  hv::Result<hv::Data> bytes = hv::files::readFile(path.string());
  if (!bytes.ok()) return std::nullopt;
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
  if (!value.ok()) return std::nullopt;
  return *value;
}

// With HV_SCREENSHOT_DIR set, a screenshot of the screen in it, whatever it shows.
void saveScreenshot(const hvtest::XScreen& screen, const std::string& name) {
  const char* dir = std::getenv("HV_SCREENSHOT_DIR");
  if (dir) {
    EXPECT_TRUE(screen.saveScreenshot((fs::path(dir) / (name + ".png")).string())) << name;
  }
}

// Polls another process's doing (its requests, its files) until `done` or the bound.
bool waitUntil(const std::function<bool()>& done, double seconds = kStepBound) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A case of a table begins: the hang guard bounds each case (real program runs, one after
// another), not the table, and names the case where it stopped.
void caseBegins(const std::string& name) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  hv::test::madeProgress(std::string(test->test_suite_name()) + "." + test->name() + ", case " + name);
}

// The print panel's title, the toolkit's own.
constexpr const char* kPrintPanelTitle = "Print";

// The windows shown now, by id.
std::set<unsigned long> shownIds(const hvtest::XScreen& screen) {
  std::set<unsigned long> ids;
  for (const hvtest::XScreen::Shown& window : screen.shownToplevels()) ids.insert(window.id);
  return ids;
}

// Waits for a window that is not among `known` to show, with the title if one is given (a
// window that goes meanwhile does not count, as it would in a count of windows); its id, or 0
// when none came.
unsigned long waitForAnotherWindow(const hvtest::XScreen& screen, const std::set<unsigned long>& known,
                                   const std::optional<std::string>& title = std::nullopt) {
  unsigned long found = 0;
  waitUntil([&] {
    for (const hvtest::XScreen::Shown& window : screen.shownToplevels())
      if (!known.count(window.id) && (!title || window.title == *title)) found = window.id;
    return found != 0;
  });
  return found;
}

// The desktop features the lockdown switches off during a run and puts back at its end.
const std::map<std::string, hv::Dictionary>& seededPreferences() {
  static const std::map<std::string, hv::Dictionary> preferences{
      {"com.apple.dock",
       hv::Dictionary{{"wvous-tl-corner", 2}, {"showAppExposeGestureEnabled", true}, {"autohide", false}}},
      {"com.apple.screencapture", hv::Dictionary{{"show-thumbnail", true}, {"target", "clipboard"}}},
      {"com.apple.AppleMultitouchTrackpad", hv::Dictionary{{"TrackpadThreeFingerHorizSwipeGesture", 2}}},
  };
  return preferences;
}

// What every page sends home with: send(name, value) as a request for /report?name=value.
constexpr const char* kSend =
    "function send(k,v){var x=new XMLHttpRequest();x.open('GET','/report?'+k+'='+encodeURIComponent(String(v)),false);"
    "try{x.send();}catch(e){}}";

// The exam page: each channel of the engine asked for a name, the user agent as the page
// sees it, the voices (a media call: the legacy engine's speech object), a foreign frame, a pop-up; then it waits for
// the test's word on /go ("exit": the page ends the run with ExitHalvane(3); "leave": a link to a host on no white
// list; "alerts": alerts without end; "panel": the page's print with the print panel; "pageprint": the
// page's own window.print(), which returns once the program has shown its panel, and then "printed").
// (The legacy engine filters a page's resources: it has no foreign frame.)
std::string examPage(const std::string& foreignOrigin, bool foreignFrame) {
  const std::string frame = foreignFrame
                                ? "<iframe src='" + foreignOrigin +
                                      "/foreign' style='width:480px;height:200px;border:4px solid #fff'></iframe>"
                                : std::string();
  return std::string(
             "<html><head><title>Acceptance exam</title></head>"
             "<body style='margin:0;background:#1b5e20;color:#fff;font:28px sans-serif'>"
             "<h1>Acceptance exam</h1><button id='open' style='position:fixed;left:0;top:300px;"
             "width:100%;height:300px;font:40px sans-serif'>Open the pop-up</button>") +
         frame + "<a id='leave' href='" + foreignOrigin + "/elsewhere'>elsewhere</a><script>" + kSend +
         "send('ua',navigator.userAgent);"
         "if(window.TextToSpeech)send('voices',TextToSpeech.GetVoices());"
         "var ext=window.external;"
         "send('external',ext&&typeof ext.GetOSVersion==='function'?ext.GetOSVersion():'missing');"
         "send('prompt',window.prompt('external:GetOSVersion',''));"
         "function withBridge(cb){if(window.WebViewJavascriptBridge)return cb(window.WebViewJavascriptBridge);"
         "if(window.WVJBCallbacks)return window.WVJBCallbacks.push(cb);window.WVJBCallbacks=[cb];"
         "var f=document.createElement('iframe');f.style.display='none';f.src='https://__bridge_loaded__';"
         "document.documentElement.appendChild(f);setTimeout(function(){document.documentElement.removeChild(f);},0);}"
         "if(window.webkit&&window.webkit.messageHandlers)withBridge(function(b){b.callHandler('GetOSVersion',{params:["
         "{}]},function(r){"
         "send('bridge',typeof r==='string'?r:JSON.stringify(r));});});"
         "document.getElementById('open').onclick=function(){window.open('/popup','pop','width=400,height=300');};"
         "var poll=setInterval(function(){var x=new XMLHttpRequest();x.open('GET','/go',false);"
         "try{x.send();}catch(e){return;}if(x.status!==200)return;clearInterval(poll);"
         "if(x.responseText.indexOf('exit')>=0)window.external.ExitHalvane(3);"
         "else if(x.responseText.indexOf('leave')>=0)document.getElementById('leave').click();"
         "else if(x.responseText.indexOf('alerts')>=0){for(;;)alert('Once more');}"
         "else if(x.responseText.indexOf('panel')>=0)ext.PrintDialog('');"
         "else if(x.responseText.indexOf('pageprint')>=0){window.print();send('printed','1');}"
         "else "
         "if(x.responseText.indexOf('frame')>=0)document.querySelector('iframe').contentWindow.postMessage('ask','*');"
         "},300);</script></body></html>";
}

// The foreign frame: shown, and on the page's word it asks for a command it must not get.
std::string foreignFrame() {
  return std::string("<html><body style='background:#ffeb3b;font:24px sans-serif'>foreign frame<script>") + kSend +
         "send('frame','loaded');window.addEventListener('message',function(){"
         "send('frameAsks','1');send('frameAnswer',window.prompt('external:GetOSVersion',''));});</script></body></"
         "html>";
}

// Linked, not copied, when both lie on one file system (a hard link cannot cross to
// another); a copy otherwise. What went wrong, or "".
std::string copyBundle(const fs::path& built, const fs::path& bundle) {
  struct stat from = {};
  struct stat to = {};
  if (::stat(built.c_str(), &from) != 0 || ::stat(bundle.parent_path().c_str(), &to) != 0)
    return "the bundle or the home cannot be read (" + bundle.string() + ": " + std::strerror(errno) + ")";
  const bool link = from.st_dev == to.st_dev;
  hv::Result<hv::CommandResult> copied =
      hv::CommandRunner::shared().run(hv::Command("cp", {link ? "-al" : "-a", built.string(), bundle.string()}));
  if (copied.ok() && copied->succeeded()) return "";
  const std::string why = copied.ok() ? copied->standardError : copied.error().description;
  return std::string("the bundle cannot be ") + (link ? "linked" : "copied") + " into " + bundle.string() + ": " +
         why.substr(0, why.find('\n')) + " (TMPDIR chooses another temporary folder)";
}

class ProgramRun {
 public:
  // `more`: more of the provider's configuration for this run.
  explicit ProgramRun(int engine, const hv::Dictionary& more = {}) {
    // The built bundle with a launch identity of its own, in the home.
    const fs::path built = fs::path(HV_BUILD_DIR) / "Halvane.app";
    if (!fs::exists(built / "Contents/MacOS/Halvane")) {
      problem_ = "the program is not built in this tree (" + built.string() + ")";
      return;
    }
    problem_ = copyBundle(built, bundle_);
    if (!problem_.empty()) return;
    const std::string identity = "PRG-ENV-INST-CAND";
    if (::setxattr(bundle_.c_str(), "user.com.apple.application-instance", identity.data(), identity.size(), 0) != 0) {
      problem_ = "the bundle copy takes no launch attribute (" + bundle_.string() + ": " + std::strerror(errno) +
                 "): the temporary folder needs user extended attributes (TMPDIR chooses another)";
      return;
    }
    const std::optional<hv::Value> settings = readPlist(bundle_ / "Contents/Resources/Settings.plist");
    if (!settings) {
      problem_ = "the bundle has no readable settings file";
      return;
    }
    const std::optional<hv::Value> monitor =
        readPlist(bundle_ / "Contents/MacOS/Halvane Monitor.app/Contents/Resources/Settings.plist");
    FakeProviderService::Secrets secrets;
    auto text = [](const std::optional<hv::Value>& dict, const char* key) {
      const std::string* s = dict ? (*dict)[key].asString() : nullptr;
      return s ? *s : std::string();
    };
    secrets.shared = text(settings, "ServiceSharedSecret");
    secrets.cep = text(settings, "ServiceCEPSecret");
    secrets.salt = text(settings, "hashSalt");
    if (secrets.salt.empty()) secrets.salt = secrets.shared;
    secrets.logSalt = text(monitor, "LogUploadSalt");
    secrets_ = secrets;
    service_ = std::make_unique<FakeProviderService>(secrets, hvtest::TestCertificates::shared());
    // A plain http page: its foreign frame is plain http too (no mixed content).
    hv::Dictionary configuration{{"HomePage", service_->plainBaseUrl() + "/exam/accept"},
                                 {"RemoteErrorURL", service_->errorReportUrl()},
                                 {"RemoteCEPErrorURL", service_->cepReportUrl()},
                                 {"LoggingEnabled", true},
                                 {"LogLevel", 1},
                                 {"HalvaneEngineId", engine},
                                 {"DisplayMessageWhenAdminQuitKeyPressed", true},
                                 {"Properties", hv::Dictionary{{"LogEndpoint", service_->logUploadUrl()}}}};
    for (const auto& [key, value] : more) configuration[key] = value;
    configuration_ = configuration;
    service_->setConfiguration(std::move(configuration));
    // The same service under another name is on no white list.
    // The bundle's own settings point at the service (a new file: the old one is linked).
    hv::Value bundleSettings = *settings;
    bundleSettings["RemoteConfigURL"] = service_->configurationUrl();
    const fs::path settingsFile = bundle_ / "Contents/Resources/Settings.plist";
    EXPECT_TRUE(hv::files::writeFile(settingsFile.string() + ".new", bundleSettings.toXMLPropertyList()).ok());
    fs::rename(settingsFile.string() + ".new", settingsFile);
    foreignOrigin_ = "http://localhost:" + std::to_string(service_->port());
    service_->setPage("/exam/accept", examPage(foreignOrigin_, engine != 6));
    service_->setPage("/foreign", foreignFrame());
    service_->setPage("/popup", std::string("<html><body style='background:#0d47a1;color:#fff'>pop-up<script>") +
                                    kSend + "send('popup',location.pathname);</script></body></html>");
    for (const auto& [domain, values] : seededPreferences()) {
      const fs::path file = home_ / ("Library/Preferences/" + domain + ".plist");
      fs::create_directories(file.parent_path());
      EXPECT_TRUE(hv::files::writeFile(file.string(), hv::Value(values).toXMLPropertyList()).ok()) << domain;
    }
  }

  bool built() const { return service_ != nullptr; }
  // The service goes down (its port stays reserved for it) and comes back on the same port.
  void serviceDown() {
    servicePort_ = service_->port();
    service_.reset();
  }
  void serviceUp() {
    service_ = std::make_unique<FakeProviderService>(secrets_, hvtest::TestCertificates::shared(), servicePort_);
    service_->setConfiguration(configuration_);
  }
  // Why the run cannot start (empty once built).
  const std::string& problem() const { return problem_; }
  FakeProviderService& service() { return *service_; }
  const std::string& foreignOrigin() const { return foreignOrigin_; }
  const hvtest::TempHome& home() const { return home_; }
  const fs::path& bundle() const { return bundle_; }

  // Starts the program until a start reaches the exam page: a start that found itself offline
  // (its internet check ran out) is ended and the program starts again, a few times at most.
  // Whether one got there (a failure with the logs when none did). `extraEnv`: more of the
  // program's environment (DISPLAY=... for a display of the test's own).
  [[nodiscard]] bool start(const std::vector<std::string>& extraEnv = {}) {
    hvtest::ProgramStarts starts;
    starts.startOnce = [&] {
      startOnce(extraEnv);
      return std::move(child_);
    };
    starts.logs = [this] { return allLogs(); };
    starts.diagnostics = [this] { return diagnostics(); };
    child_ = hvtest::startToItsPage(starts);
    return child_ != nullptr;
  }
  // One start, whatever it finds (a test of an offline start).
  void startOnce(const std::vector<std::string>& extraEnv = {}) {
    // An offline start before this one wrote its own.
    (void)hv::files::removeIfExists(exitLog().string());
    // In a sanitizer build the program's shared-pointer code stands in for the engine
    // library's own, whose types it cannot see: its type check is no finding there (the
    // tests on the real engine are built without it for the same reason).
    const fs::path suppressions = home_ / "ubsan.supp";
    std::ofstream(suppressions) << "vptr:shared_ptr_base.h\n";
    // The leak check at the end: the toolkit's caches are no leaks of the program's. The
    // program loads the toolkit at run time, so the toolkit's thread-local blocks are
    // dynamic, and this leak checker misreads some of them (its tracer then crashes and the
    // program exits with 1): it leaves them out of its roots.
    const fs::path leaks = home_ / "toolkit-leaks.txt";
    std::ofstream(leaks) << hvtest::kToolkitLeakSuppressions;
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> environment{
        "HV_EXTRA_CA_FILE=" + hvtest::TestCertificates::shared().caFile,
        "UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + suppressions.string(),
        "LSAN_OPTIONS=suppressions=" + leaks.string(),
        "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "intercept_tls_get_addr=0"};
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    child_ = hvtest::ChildProcess::start((bundle_ / "Contents/MacOS/Halvane").string(),
                                         {"-exitlog", exitLog().string()}, environment);
  }
  hvtest::ChildProcess& child() { return *child_; }

  // What the pages sent home, by name (the last value of each).
  std::map<std::string, std::string> reports() const {
    std::map<std::string, std::string> found;
    for (const auto& request : service_->requestsTo("/report"))
      for (const auto& [name, value] : request.params) found[name] = value;
    return found;
  }
  bool waitForReports(const std::vector<std::string>& names) {
    return waitUntil([&] {
      const auto found = reports();
      for (const auto& name : names)
        if (!found.count(name)) return false;
      return true;
    });
  }
  // The user agent the page's own requests carried.
  std::string userAgentOnTheWire() const {
    for (const auto& request : service_->requestsTo("/exam/accept")) return request.header("User-Agent");
    return {};
  }
  std::string systemLog() const { return hvtest::readWholeFile(home_ / "Library/Logs/system.log"); }
  // Every log of the home, as one text.
  std::string allLogs() const { return hvtest::allLogsOf(home_); }
  std::string programLog() const { return hvtest::readWholeFile(home_ / "Library/Logs/Halvane.log"); }
  // For a failure's message: what reached the service, whether the program still runs and
  // what windows show (a panel over the page is one more), the page's loads and its web
  // process's ends from the whole of the program's logs (the start-up's lines push them out
  // of a log's end), and the end of each log.
  std::string diagnostics() const {
    std::string text = "reports:";
    for (const auto& [name, value] : reports()) text += " " + name + "=" + value;
    text += "\nrequests:";
    for (const auto& request : service_->requests()) text += " " + request.method + " " + request.path;
    if (child_) {
      const std::optional<int> status = child_->waitForExit(0);
      text += status ? "\nthe program ended with " + std::to_string(*status) : "\nthe program runs";
    }
    if (const char* display = std::getenv("DISPLAY")) {
      text += "; windows shown:";
      for (const hvtest::XScreen::Shown& w : hvtest::XScreen(display).shownToplevels())
        text += " '" + w.title + "' " + std::to_string(w.rect.width) + "x" + std::to_string(w.rect.height) + "+" +
                std::to_string(w.rect.x) + "+" + std::to_string(w.rect.y);
    }
    static constexpr const char* kLoadLines[] = {
        "Loading url",        "Request: ",         "web process ended", "Web content process ended",
        "error message",      "Page load",         "network layer",     "TextInputPanel",
        "non-permitted apps", "Received an error", "made again",        "DID START kill process timer",
        "Decision handler"};
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "Library/Logs", ec)) {
      if (!entry.is_regular_file()) continue;
      const std::string log = hvtest::readWholeFile(entry.path());
      std::string loads;
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);)
        for (const char* mark : kLoadLines)
          if (line.find(mark) != std::string::npos) {
            loads += line.substr(0, 300) + "\n";
            break;
          }
      if (loads.size() > 6000) loads.resize(6000);  // a first load's story is at the start
      text += "\n--- " + entry.path().filename().string() + ": loads and process ends:\n" + loads + "--- its end:\n" +
              log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    return text;
  }
  fs::path exitLog() const { return home_ / "exit-code.txt"; }

  // A click of the left button where a person would click: real events through the X server.
  static void clickAt(int x, int y) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  }

  // Keys as a person presses them: the modifiers held, the key struck, all let go.
  static void press(const std::vector<KeySym>& modifiers, KeySym key) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    auto send = [&](KeySym symbol, bool down) {
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down ? True : False, CurrentTime);
    };
    for (KeySym m : modifiers) send(m, true);
    send(key, true);
    send(key, false);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) send(*m, false);
    XFlush(display);
  }
  // The screen as it is now (a PNG file's bytes).
  std::string screen() {
    const fs::path shot = home_ / "screen.png";
    (void)hv::CommandRunner::shared().run(hv::Command("import", {"-window", "root", shot.string()}));
    hv::Result<hv::CommandResult> pixels =
        hv::CommandRunner::shared().run(hv::Command("convert", {shot.string(), "-depth", "8", "rgb:-"}));
    return pixels.ok() ? pixels->standardOutput : std::string();
  }

  // A screenshot of the display, and whether it shows more than one colour.
  // A page is drawn some time after its scripts ran: taken again until it shows (bounded).
  bool screenshotIsNotBlank(const std::string& name) {
    const fs::path shot = home_ / (name + ".png");
    const bool shown = waitUntil([&] {
      if (!hv::CommandRunner::shared().run(hv::Command("import", {"-window", "root", shot.string()})).ok())
        return false;
      hv::Result<hv::CommandResult> colours =
          hv::CommandRunner::shared().run(hv::Command("convert", {shot.string(), "-format", "%k", "info:"}));
      return colours.ok() && std::atoi(colours->standardOutput.c_str()) > 1;
    });
    if (const char* dir = std::getenv("HV_SCREENSHOT_DIR"); dir && fs::exists(shot))
      fs::copy_file(shot, fs::path(dir) / (name + ".png"), fs::copy_options::overwrite_existing);
    return shown;
  }

  // How every run ends: its exit code, a normal exit status, the preferences as seeded, no
  // restore file and no relaunch guard.
  void expectCleanEnd(const std::string& exitCode) {
    const std::optional<int> status = child_->waitForExit(kExitBound);
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << diagnostics();
    EXPECT_EQ(*status, 0) << "exit status (negative: the signal that ended it)\n" << diagnostics();
    EXPECT_EQ(hvtest::readWholeFile(exitLog()), exitCode);
    for (const auto& [domain, values] : seededPreferences()) {
      std::optional<hv::Value> now = readPlist(home_ / ("Library/Preferences/" + domain + ".plist"));
      ASSERT_TRUE(now.has_value()) << domain;
      for (const auto& [key, value] : values) EXPECT_EQ((*now)[key], value) << domain << " " << key;
    }
    EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/ORN/restoreFile.plist"));
    EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/ORN/HVlaunched.plist"));
  }

 private:
  hvtest::TempHome home_;
  fs::path bundle_ = home_ / "Halvane.app";
  std::string problem_;
  std::unique_ptr<FakeProviderService> service_;
  FakeProviderService::Secrets secrets_;
  hv::Dictionary configuration_;
  int servicePort_ = 0;
  std::string foreignOrigin_;
  std::unique_ptr<hvtest::ChildProcess> child_;
};

class ProgramAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    hvtest::XvfbDisplay& display = hvtest::XvfbDisplay::shared();
    if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb: " << display.error());
  }
};

// The WK-style engine: every channel answers, the user agent is the same on the wire and in
// the page, the foreign frame and the pop-up show, and the page ends the run with its code.
TEST_F(ProgramAcceptance, WKStyleEngineAnswersThePageAndEndsWithItsCode) {
  ProgramRun run(7);
  if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForReports({"ua", "external", "prompt", "bridge", "frame"})) << run.diagnostics();
  EXPECT_TRUE(run.screenshotIsNotBlank("acceptance-wk"));
  ProgramRun::clickAt(400, 450);
  ASSERT_TRUE(run.waitForReports({"popup"})) << run.diagnostics();
  auto found = run.reports();
  EXPECT_FALSE(found["prompt"].empty());
  EXPECT_NE(found["prompt"], "null");
  EXPECT_EQ(found["external"], found["prompt"]);
  EXPECT_NE(found["bridge"].find(found["prompt"]), std::string::npos) << found["bridge"];
  EXPECT_EQ(found["ua"], run.userAgentOnTheWire());
  EXPECT_NE(found["ua"].find("/WKWebView"), std::string::npos) << found["ua"];
  EXPECT_EQ(found["popup"], "/popup");
  EXPECT_TRUE(run.service().errorReports().empty()) << "the foreign frame was refused";

  run.service().setPage("/go", "exit");
  run.expectCleanEnd("3");
}

// A link to a host on no white list while locked down: reported, a blank page under the
// "Request Denied" alert, and its OK ends the run with 16. Locked down means the process
// manager watches: the provider names processes to quit (a run whose configuration names
// none only cancels a refused link).
TEST_F(ProgramAcceptance, WKStyleEngineEndsTheRunOnARefusedLink) {
  ProgramRun run(7, hv::Dictionary{{"ProcessesToQuitOnLaunch", hv::Array{"Chess"}}});
  if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForReports({"prompt", "frame"})) << run.diagnostics();
  ASSERT_TRUE(waitUntil([&] { return run.programLog().find("DID START kill process timer") != std::string::npos; }))
      << run.diagnostics();
  hvtest::XScreen screen(std::getenv("DISPLAY"));
  const size_t windows = screen.shownWindows().size();
  run.service().setPage("/go", "leave");
  ASSERT_TRUE(waitUntil([&] { return !run.service().errorReports().empty(); })) << run.diagnostics();
  EXPECT_EQ(run.service().errorReports()[0].param("ErrorList"), "5");
  EXPECT_EQ(run.service().errorReports()[0].field("ProcessName"), "localhost");
  ASSERT_TRUE(waitUntil([&] { return screen.shownWindows().size() > windows; })) << "no alert\n" << run.diagnostics();
  EXPECT_TRUE(run.screenshotIsNotBlank("acceptance-wk-refused"));
  ProgramRun::press({}, XK_Return);
  run.expectCleanEnd("16");
  EXPECT_TRUE(run.service().requestsTo("/elsewhere").empty());
}

// The foreign frame's command is not honoured: it becomes the page's question, whose panel
// is open when the run is ended by SIGTERM.
TEST_F(ProgramAcceptance, WKStyleEngineRefusesAForeignFramesCommandAndEndsCleanlyOnSIGTERM) {
  ProgramRun run(7);
  if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForReports({"prompt", "frame"})) << run.diagnostics();
  run.service().setPage("/go", "frame");
  ASSERT_TRUE(run.waitForReports({"frameAsks"})) << run.diagnostics();
  ASSERT_TRUE(waitUntil([&] {
    return run.systemLog().find("The prompt came from a frame outside the allowed URLs") != std::string::npos;
  }));
  EXPECT_EQ(run.reports().count("frameAnswer"), 0u) << "the panel waits for the person";
  EXPECT_TRUE(run.screenshotIsNotBlank("acceptance-wk-frame-panel"));
  run.child().kill(SIGTERM);
  run.expectCleanEnd("0");
}

// The legacy engine: the page's objects answer, the user agent is the same on the wire and
// in the page, and the quit keys end the run after their message (Cancel first).
TEST_F(ProgramAcceptance, LegacyEngineAnswersThePageAndTheQuitKeysEndIt) {
  ProgramRun run(6);
  if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForReports({"ua", "external", "prompt", "voices"})) << run.diagnostics();
  EXPECT_TRUE(run.screenshotIsNotBlank("acceptance-legacy"));
  ProgramRun::clickAt(400, 450);
  ASSERT_TRUE(run.waitForReports({"popup"})) << run.diagnostics();
  auto found = run.reports();
  EXPECT_FALSE(found["external"].empty());
  EXPECT_NE(found["external"], "missing");
  EXPECT_EQ(found["ua"], run.userAgentOnTheWire());
  EXPECT_NE(found["ua"].find("/WebView"), std::string::npos) << found["ua"];
  EXPECT_EQ(found["popup"], "/popup");
  // The speech library answered through the media module, loaded for this call.
  EXPECT_NE(found["voices"].find("English"), std::string::npos) << found["voices"];

  // The quit keys: their message shows (the screen changes), Escape (its Cancel) keeps the
  // test going, and OK (Return) ends it with 10.
  std::string before = run.screen();
  ProgramRun::press({XK_Control_L, XK_Shift_L}, XK_q);
  ASSERT_TRUE(waitUntil([&] { return run.screen() != before; })) << "no quit message";
  EXPECT_TRUE(run.screenshotIsNotBlank("acceptance-legacy-quit-message"));
  ProgramRun::press({}, XK_Escape);
  const size_t polls = run.service().requestsTo("/go").size();
  ASSERT_TRUE(waitUntil([&] { return run.service().requestsTo("/go").size() > polls + 3; })) << "the test stopped";
  EXPECT_FALSE(run.child().waitForExit(0).has_value());
  before = run.screen();
  ProgramRun::press({XK_Control_L, XK_Shift_L}, XK_q);
  ASSERT_TRUE(waitUntil([&] { return run.screen() != before; })) << "no quit message";
  ProgramRun::press({}, XK_Return);
  run.expectCleanEnd("10");
}

// The page's web process is killed during a run (kill -9, as an out-of-memory kill ends it),
// on either engine: the exam comes back and its polling goes on; kills one after the other
// end on the error page; the quit keys still end the run, with everything put back.
TEST_F(ProgramAcceptance, AKilledWebProcessBringsTheExamBackAndTheQuitKeysStillEndTheRun) {
  for (int engine : {7, 6}) {
    SCOPED_TRACE(engine == 7 ? "WK-style engine" : "legacy engine");
    caseBegins(engine == 7 ? "WK-style engine" : "legacy engine");
    ProgramRun run(engine);
    if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForReports({"external"})) << run.diagnostics();
    const auto pageLoads = [&] { return run.service().requestsTo("/exam/accept").size(); };
    const auto polls = [&] { return run.service().requestsTo("/go").size(); };
    for (size_t end = 1; end <= 4; ++end) {
      SCOPED_TRACE("end " + std::to_string(end));
      const size_t loads = pageLoads();
      std::optional<pid_t> pid;
      ASSERT_TRUE(waitUntil([&] { return (pid = hvtest::newestWebProcess()).has_value(); }));
      ASSERT_EQ(::kill(*pid, SIGKILL), 0);
      if (end == 4) break;
      ASSERT_TRUE(waitUntil([&] { return pageLoads() > loads; })) << "the exam did not load again\n"
                                                                  << run.diagnostics();
      const size_t polled = polls();
      ASSERT_TRUE(waitUntil([&] { return polls() > polled + 2; })) << "the exam does not run\n" << run.diagnostics();
      if (end == 1) {
        EXPECT_TRUE(run.screenshotIsNotBlank(engine == 7 ? "killed-web-process-wk" : "killed-web-process-legacy"));
      }
    }
    ASSERT_TRUE(waitUntil([&] { return run.programLog().find("going to display error message") != std::string::npos; }))
        << run.diagnostics();
    // The exam's green goes from the screen: the error page is drawn.
    const std::string examGreen("\x1b\x5e\x20", 3);
    ASSERT_TRUE(waitUntil([&] { return run.screen().find(examGreen) == std::string::npos; }))
        << "the exam still shows\n"
        << run.diagnostics();
    EXPECT_TRUE(run.screenshotIsNotBlank(engine == 7 ? "killed-web-process-error-page-wk"
                                                     : "killed-web-process-error-page-legacy"));
    const std::string before = run.screen();
    ProgramRun::press({XK_Control_L, XK_Shift_L}, XK_q);
    ASSERT_TRUE(waitUntil([&] { return run.screen() != before; })) << "no quit message";
    ProgramRun::press({}, XK_Return);
    run.expectCleanEnd("10");
  }
}

// The quit keys are the proctor's way out whatever dialog is up: struck over the page's
// alerts without end (on either engine) and over the "Request Denied" alert of a refused link,
// they show their message, and its OK ends the run, everything put back: with 10, or with the
// refused link's 16, recorded before its alert (the first code of a run stays).
TEST_F(ProgramAcceptance, TheQuitKeysEndTheRunWhateverDialogIsUp) {
  struct Trap {
    int engine;
    const char* go;  // the page's word: what puts the dialog up
    const char* exitCode;
    const char* shot;
  };
  for (const Trap& trap : {Trap{7, "alerts", "10", "alert-loop-wk"}, Trap{6, "alerts", "10", "alert-loop-legacy"},
                           Trap{7, "leave", "16", "request-denied-wk"}}) {
    SCOPED_TRACE(trap.shot);
    caseBegins(trap.shot);
    // Locked down: the process manager watches, and a refused link ends the run.
    ProgramRun run(trap.engine, hv::Dictionary{{"ProcessesToQuitOnLaunch", hv::Array{"Chess"}}});
    if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForReports({"external"})) << run.diagnostics();
    ASSERT_TRUE(waitUntil([&] { return run.programLog().find("DID START kill process timer") != std::string::npos; }))
        << run.diagnostics();
    hvtest::XScreen screen(std::getenv("DISPLAY"));
    const size_t windows = screen.shownWindows().size();
    run.service().setPage("/go", trap.go);
    ASSERT_TRUE(waitUntil([&] { return screen.shownWindows().size() > windows; })) << "no dialog\n"
                                                                                   << run.diagnostics();
    EXPECT_TRUE(run.screenshotIsNotBlank(trap.shot));
    const std::string before = run.screen();
    ProgramRun::press({XK_Control_L, XK_Shift_L}, XK_q);
    ASSERT_TRUE(waitUntil([&] { return run.screen() != before; })) << "no quit message\n" << run.diagnostics();
    EXPECT_TRUE(run.screenshotIsNotBlank(std::string(trap.shot) + "-quit-message"));
    ProgramRun::press({}, XK_Return);
    run.expectCleanEnd(trap.exitCode);
  }
}

// The display goes away in the middle of a run (its X server ends, as a Ctrl-C to a
// terminal's X server would end it), with the page alone or with the page's alerts up: the
// program still runs its shut-down, so the exit code is written, the preferences are back and
// the restore file is gone, by the program itself.
TEST_F(ProgramAcceptance, ARunWhoseDisplayGoesAwayStillShutsDown) {
  for (const char* go : {"", "alerts"}) {
    SCOPED_TRACE(*go ? "an alert up" : "the page alone");
    caseBegins(*go ? "an alert up" : "the page alone");
    ProgramRun run(7);
    if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
    auto display = std::make_unique<hvtest::XvfbServer>();
    ASSERT_TRUE(display->ok()) << display->error();
    ASSERT_TRUE(run.start({"DISPLAY=" + display->display()}));
    ASSERT_TRUE(run.waitForReports({"prompt"})) << run.diagnostics();
    ASSERT_TRUE(fs::exists(run.home() / "Library/Application Support/ORN/restoreFile.plist")) << "not locked down";
    if (*go) {
      // Closed before its display goes: a connection to a server gone ends its process.
      hvtest::XScreen screen(display->display());
      const std::set<unsigned long> known = shownIds(screen);
      run.service().setPage("/go", go);
      ASSERT_NE(waitForAnotherWindow(screen, known), 0u) << "no alert\n" << run.diagnostics();
    }
    display.reset();  // the X server ends
    run.expectCleanEnd("0");
    EXPECT_NE(run.systemLog().find("The display went away"), std::string::npos) << run.diagnostics();
  }
}

// An offline start without a stored page: the "No Internet" alert, and the run ends with 1
// after its OK, also when the service comes back while the alert waits: nothing brings the
// test up behind it (the run's service sees no request).
TEST_F(ProgramAcceptance, AnOfflineStartEndsAfterItsAlertAlsoWhenTheServiceReturns) {
  ProgramRun run(7);
  if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
  run.serviceDown();
  hvtest::XScreen screen(std::getenv("DISPLAY"));
  const size_t windows = screen.shownWindows().size();
  run.startOnce();
  ASSERT_TRUE(waitUntil([&] { return screen.shownWindows().size() > windows; })) << "no alert";
  run.serviceUp();
  // Longer than the restoration check's period (10 s): a check that still ran would have
  // asked the service by now. (A busy machine can only make this weaker, never fail it.)
  std::this_thread::sleep_for(std::chrono::seconds(15));
  EXPECT_TRUE(run.service().requests().empty()) << run.diagnostics();
  EXPECT_TRUE(run.screenshotIsNotBlank("offline-alert"));
  ProgramRun::press({}, XK_Return);
  run.expectCleanEnd("1");
}

// A bundle without its media module: the page's media call fails, the reason (the module's
// name) is in the system log, and the run goes on to its end.
TEST_F(ProgramAcceptance, WithoutTheMediaModuleAMediaCallFailsAndTheRunGoesOn) {
  ProgramRun run(6);
  if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
  ASSERT_TRUE(fs::remove(run.bundle() / "Contents/Frameworks/libhvmedia.so"));  // a link of the copy's own
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForReports({"external", "voices"})) << run.diagnostics();
  EXPECT_EQ(run.reports()["voices"], "");
  EXPECT_NE(
      run.systemLog().find("SpeechSynthesizer::availableVoices: the media module libhvmedia.so cannot be loaded: "),
      std::string::npos)
      << run.diagnostics();
  run.service().setPage("/go", "exit");
  run.expectCleanEnd("3");
}

// The print panel is up, from the page's print or its own window.print(), when the run is
// ended: by SIGTERM, by the display's going, or by the quit keys struck under the panel's own
// question about a file that is there already; or its page's web process ends under it. The
// panel waits on the program's loop, which goes on meanwhile: the program answers the desktop's
// pings, loads the page again at once, and each ending runs the whole shut-down, with
// everything put back.
TEST_F(ProgramAcceptance, ARunEndsCleanlyWhileThePrintPanelIsUp) {
  enum class Ending { Signal, DisplayGone, QuitKeysUnderItsQuestion, WebProcessEnds };
  struct Case {
    int engine;
    const char* go;  // the page's word that shows the panel
    Ending ending;
    const char* exitCode;
    const char* shot;
  };
  for (const Case& c : {Case{7, "panel", Ending::Signal, "0", "print-panel-sigterm-wk"},
                        Case{6, "panel", Ending::Signal, "0", "print-panel-sigterm-legacy"},
                        Case{7, "pageprint", Ending::DisplayGone, "0", "print-panel-display-gone-wk"},
                        Case{6, "pageprint", Ending::DisplayGone, "0", "print-panel-display-gone-legacy"},
                        Case{7, "panel", Ending::QuitKeysUnderItsQuestion, "10", "print-panel-question-wk"},
                        Case{6, "pageprint", Ending::QuitKeysUnderItsQuestion, "10", "print-panel-question-legacy"},
                        Case{7, "panel", Ending::WebProcessEnds, "0", "print-panel-web-process-wk"},
                        Case{6, "pageprint", Ending::WebProcessEnds, "0", "print-panel-web-process-legacy"}}) {
    SCOPED_TRACE(c.shot);
    caseBegins(c.shot);
    ProgramRun run(c.engine);
    if (!run.built()) HV_REAL_DESKTOP_UNAVAILABLE(run.problem());
    // The panel's file printer writes to the home's documents folder, where its file is already.
    const fs::path home = run.home().path();
    fs::create_directories(home / "Documents");
    std::ofstream(home / "Documents/output.pdf") << "an earlier print";
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + (home / ".config").string()};
    std::unique_ptr<hvtest::XvfbServer> ownDisplay;
    if (c.ending == Ending::DisplayGone) {
      ownDisplay = std::make_unique<hvtest::XvfbServer>();
      ASSERT_TRUE(ownDisplay->ok()) << ownDisplay->error();
      environment.push_back("DISPLAY=" + ownDisplay->display());
    }
    {
      // Closed before its display goes: a connection to a server gone ends its process.
      hvtest::XScreen screen(ownDisplay ? ownDisplay->display() : std::getenv("DISPLAY"));
      ASSERT_TRUE(run.start(environment));
      ASSERT_TRUE(run.waitForReports({"external"})) << run.diagnostics();
      std::set<unsigned long> known = shownIds(screen);
      run.service().setPage("/go", c.go);
      const unsigned long panel = waitForAnotherWindow(screen, known, kPrintPanelTitle);
      ASSERT_NE(panel, 0u) << "no print panel\n" << run.diagnostics();
      // The program answers the desktop while the panel waits, for each of its windows.
      for (const hvtest::XScreen::Shown& window : screen.shownToplevels()) {
        if (window.pid != run.child().pid()) continue;
        EXPECT_TRUE(screen.pingAnswered(window.id, kStepBound)) << "no answer to a ping of '" << window.title << "'\n"
                                                                << run.diagnostics();
      }
      known.insert(panel);
      // The display goes once the program has shown the panel (the page's print returns then):
      // the toolkit does not survive a display that goes while it puts a window up.
      if (c.ending == Ending::DisplayGone) {
        ASSERT_TRUE(run.waitForReports({"printed"})) << run.diagnostics();
      }
      if (ownDisplay) {
        saveScreenshot(screen, c.shot);
      } else {
        EXPECT_TRUE(run.screenshotIsNotBlank(c.shot));
      }
      if (c.ending == Ending::QuitKeysUnderItsQuestion) {
        // The first printer (the file printer) and Print: the question comes over the panel.
        ProgramRun::press({}, XK_Down);
        ProgramRun::press({}, XK_Return);
        const unsigned long question = waitForAnotherWindow(screen, known);
        ASSERT_NE(question, 0u) << "no question\n" << run.diagnostics();
        known.insert(question);
        EXPECT_TRUE(run.screenshotIsNotBlank(std::string(c.shot) + "-asked"));
        ProgramRun::press({XK_Control_L, XK_Shift_L}, XK_q);
        ASSERT_NE(waitForAnotherWindow(screen, known), 0u) << "no quit message\n" << run.diagnostics();
        EXPECT_TRUE(run.screenshotIsNotBlank(std::string(c.shot) + "-quit-message"));
        ProgramRun::press({}, XK_Return);
      }
      if (c.ending == Ending::WebProcessEnds) {
        // The page comes back while the panel is still up; the run then ends as usual.
        const size_t loads = run.service().requestsTo("/exam/accept").size();
        std::optional<pid_t> process;
        ASSERT_TRUE(waitUntil([&] { return (process = hvtest::newestWebProcess()).has_value(); }));
        ASSERT_EQ(::kill(*process, SIGKILL), 0);
        ASSERT_TRUE(waitUntil([&] { return run.service().requestsTo("/exam/accept").size() > loads; }))
            << "the exam did not load again\n"
            << run.diagnostics();
        EXPECT_TRUE(shownIds(screen).count(panel)) << "the panel went with the page\n" << run.diagnostics();
        EXPECT_TRUE(run.screenshotIsNotBlank(std::string(c.shot) + "-loaded-again"));
      }
    }
    if (c.ending == Ending::Signal || c.ending == Ending::WebProcessEnds) run.child().kill(SIGTERM);
    if (c.ending == Ending::DisplayGone) ownDisplay.reset();  // the X server ends
    run.expectCleanEnd(c.exitCode);
    if (c.ending == Ending::DisplayGone) {
      EXPECT_NE(run.systemLog().find("The display went away"), std::string::npos) << run.diagnostics();
    } else {
      saveScreenshot(hvtest::XScreen(std::getenv("DISPLAY")), std::string(c.shot) + "-end");
    }
  }
}

}  // namespace
