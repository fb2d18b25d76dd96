/*
 * Implements the external application family by handing most calls to the parts of the shared page
 * session: its command channel, window layout, document steps, HTTP listener and responsiveness
 * watch. The constructor installs callbacks into the watch and the listener, and the destructor
 * removes them, because both capture this object. A launch stamps its start time and finds the
 * browser window before the base class launches. willLaunch prepares the channel and didLaunch
 * records the running application. Quitting prefers the page's process manager, then waits for the
 * application's end by running the main loop.
 */
#include "services/HVApplicationChannels.h"

#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/desktop_services.h"
#include "hv/run_loop.h"
#include "hv/web_types.h"
#include "hv/wk_web_view.h"
#include "lockdown/HVProcessManager.h"
#include "services/HVPageSession.h"
#include "services/HVServicePage.h"

HVApplicationChannels::HVApplicationChannels(HVPageSession& session, EndTest endTest)
    : HVExternalApplication(session, std::move(endTest)) {
  // The watch's Host is filled in member order: nullptr leaves its exit check at the default (the
  // page's close codes), and the Restart button calls the button restart below.
  session_.responsiveness.setHost({nullptr, [this] { restartAdobeApplication(); }});
  HVHeartbeatListenerPeer::Host listenerHost;
  // The name is read from the configuration each time the listener asks, not copied here.
  listenerHost.applicationName = [this] { return configuration().applicationName; };
  session_.listener.setHost(std::move(listenerHost));
}

// Both hosts capture this; clearing them keeps the watch and the listener from calling into a
// destroyed object.
HVApplicationChannels::~HVApplicationChannels() {
  session_.responsiveness.setHost({});
  session_.listener.setHost({});
}

// ---- the launch ---------------------------------------------------------------------

void HVApplicationChannels::launchApplication(const std::string& name) {
  session_.channel.setLaunchStart(hv::Clock::shared().now());
  session_.layout.lookUpBrowserWindow();
  // After the Restart button, later launches neither copy nor run the pre-launch script.
  if (session_.channel.restartByButton()) setApplicationRestart(true);
  HVExternalApplication::launchApplication(name);
}

void HVApplicationChannels::willLaunch() {
  HVCommandChannel& channel = session_.channel;
  // The channel's security follows the configuration on every launch, so a secure launch is not
  // carried into a later plain one.
  channel.setSecureChannel(configuration().requiresWSS);
  // Clears the previous running application (nullopt) before the new launch, so no stale pid is
  // quit or waited on.
  channel.setLaunchedApplication(std::nullopt, configuration().applicationName);
  if (configuration().requiresWSS) channel.setupWebSocketServer();
}

void HVApplicationChannels::didLaunch(const hv::RunningApplication& app) {
  session_.channel.setLaunchedApplication(app, configuration().applicationName);
  // The responsiveness watch runs only when the configuration allows restarts.
  if (configuration().restartApplication) session_.responsiveness.startAppResponsivenessMonitoring(app);
}

// With no hand-over pending it returns false and does nothing. Otherwise it shows the layout and
// returns true, even when there is no URL, page or web view to load into.
bool HVApplicationChannels::handOverAtTermination() {
  HVCommandChannel& channel = session_.channel;
  if (!channel.navigationHandOver()) return false;
  // The first navigation URL wins when it is set; the second is used only when the first is empty.
  std::optional<std::string> url = channel.navigationURL() ? channel.navigationURL() : channel.secondNavigationURL();
  if (url)
    if (auto page = HVServicePage::current())
      if (hv::WKWebView* view = page->zoomWebView()) view->loadRequest(hv::URLRequest(*url));
  session_.layout.show();
  return true;
}

// ---- quitting and restarting ----------------------------------------------------------

void HVApplicationChannels::quitApplicationNamed(const std::string& name) {
  // When the page has a process manager, it alone handles the quit and the workspace loop below is
  // skipped.
  if (auto page = HVServicePage::current())
    if (std::shared_ptr<HVProcessManager> manager = page->processManager()) return manager->killRunningApp(name);
  // Every running application with exactly this name is terminated, so duplicate instances all get
  // the request.
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
    if (app.name == name) hv::Workspace::shared().terminateApplication(app.pid);
}

bool HVApplicationChannels::waitForTermination(int pid) {
  // A pid of 0 or less means nothing was launched, so there is nothing to wait for.
  if (pid <= 0) return true;
  // The deadline is on the monotonic clock. For example, at 100 s the deadline is 160 s, and
  // because the check comes after each 1-second slice, the wait can overrun the limit by up to one
  // slice.
  const double deadline = hv::Clock::shared().monotonic() + kTerminationWaitLimitSeconds;
  while (!hv::Workspace::shared().isTerminated(pid)) {
    if (hv::Clock::shared().monotonic() >= deadline) {
      HVLOG_ERROR("The application did not end within {} seconds", kTerminationWaitLimitSeconds);
      return false;
    }
    // Runs the main loop for a second instead of sleeping, so timers and other handlers keep
    // firing during the wait.
    hv::RunLoop::main().runFor(1.0);
  }
  return true;
}

bool HVApplicationChannels::quitLaunchedApplication() {
  // The pid is copied before the quit because the wait runs the loop, which can change the
  // channel's record.
  const std::optional<hv::RunningApplication>& launched = session_.channel.launchedApplication();
  const int pid = launched ? launched->pid : 0;
  // Quits by the configured process name, which may differ from the application name logged
  // elsewhere.
  quitApplicationNamed(configuration().processName);
  return waitForTermination(pid);
}

void HVApplicationChannels::killApplication() {
  // A known process name is used as it is; a name to check is quit only when that application is
  // found running.
  const LaunchState state = launchState();
  if (state.processName)
    quitApplicationNamed(*state.processName);
  else if (state.nameToCheck && checkForRunningApplication(*state.nameToCheck))
    quitApplicationNamed(*state.nameToCheck);
  HVLOG_INFO("killApplication Called");
}

void HVApplicationChannels::restartAdobeApplication() {
  // The order matters. The socket server and the accepted socket go first, communication is marked
  // as not started, and the restart flag is set so later launches skip the copy and the pre-launch
  // script. Only then is the application quit.
  HVCommandChannel& channel = session_.channel;
  channel.stopWebSocketServer();
  channel.clearAcceptedSocket();
  channel.setCommunicationStarted(false);
  setApplicationRestart(true);
  HVLOG_INFO("app to quit - {}", configuration().applicationName);
  (void)quitLaunchedApplication();  // the page reloads whether or not it ended in time
  HVLOG_INFO("Websocket cleanup complete. Relaunching application.");
  // The reload is posted so it runs after this call (and the button handler that made it) has
  // returned.
  hv::RunLoop::main().post([] {
    if (auto page = HVServicePage::current())
      if (hv::WKWebView* view = page->zoomWebView()) view->reload();
  });
}

// Quits the application and relaunches it from the configured bundle path. Nothing is relaunched
// when the quit outlasted the wait or no path is configured.
void HVApplicationChannels::restartApplication() {
  setApplicationRestart(true);
  HVLOG_INFO("app to quit - {}", configuration().processName);
  const std::string bundle = configuration().applicationPath;
  if (!quitLaunchedApplication() || bundle.empty()) return;
  hv::Result<hv::RunningApplication> app = launch(bundle, {}, configuration().applicationName);
  if (!app.ok()) {
    HVLOG_ERROR("openApplicationAtURL error - {}", app.error().description);
    return;
  }
  // The channel's record is replaced by the new process, so later quits and waits use its pid.
  session_.channel.setLaunchedApplication(*app, configuration().applicationName);
  watchTermination(app->pid);
  HVApplicationWindowLayout& layout = session_.layout;
  // A window width is set again only when one was given earlier.
  if (!layout.applicationWidthAd().empty()) layout.setupApplicationWindow(layout.applicationWidthAd());
}

bool HVApplicationChannels::restoreApplicationPreferences() {
  std::string errorCode;
  // The script's error code is filled but not reported; only the success flag is returned.
  const bool done = launchScript(configuration().postLaunchScriptPath, errorCode, true);
  HVLOG_INFO("restoreApplicationPreferences Called");
  return done;
}

// ---- the page's other names ---------------------------------------------------------

void HVApplicationChannels::minimizeHalvane() {
  session_.layout.hide();
  HVLOG_INFO("minimizeHalvane will call HIDE");
}

void HVApplicationChannels::maximizeHalvane() {
  session_.layout.show();
  HVLOG_INFO("maximizeHalvane will call SHOW");
}

// These members only forward to the matching session part, with no logic of their own.
bool HVApplicationChannels::isApplicationConnected() { return session_.channel.isApplicationConnected(); }
void HVApplicationChannels::stopWebSocketServer() { session_.channel.stopWebSocketServer(); }

bool HVApplicationChannels::copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override) {
  return session_.documents.copyAcrobatDocumentsFrom(from, to, override);
}
std::optional<std::string> HVApplicationChannels::venlaInit() { return session_.documents.venlaInit(); }
bool HVApplicationChannels::checkIfSupportedApplicationInstalled() {
  return HVAcrobatDocuments::checkIfSupportedApplicationInstalled();
}

void HVApplicationChannels::setupApplicationWindow(const std::string& width) {
  session_.layout.setupApplicationWindow(width);
}
void HVApplicationChannels::pathwayNavigation(const std::string& url) { session_.layout.pathwayNavigation(url); }
void HVApplicationChannels::handleAcrobatNavigation() { session_.layout.handleAcrobatNavigation(); }
bool HVApplicationChannels::checkAccessibilityPermission() { return session_.layout.checkAccessibilityPermission(); }
void HVApplicationChannels::openSystemSettings(const std::string& pane) { session_.layout.openSystemSettings(pane); }

void HVApplicationChannels::sendToAcrobat(const std::string& message) { session_.listener.sendToAcrobat(message); }
hv::Value HVApplicationChannels::getLastAcrobatHeartBeat() { return session_.listener.getLastAcrobatHeartBeat(); }
void HVApplicationChannels::startAcrobatListener(int32_t port) { session_.listener.startAcrobatListener(port); }
void HVApplicationChannels::stopAcrobatListener() { session_.listener.stopAcrobatListener(); }
