#include "services/HVApplicationChannels.h"

#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/desktop_services.h"
#include "hv/run_loop.h"
#include "hv/web_types.h"
#include "hv/wk_web_view.h"
#include "lockdown/HVProcessManager.h"
#include "services/HVAcrobatDocuments.h"
#include "services/HVApplicationResponsiveness.h"
#include "services/HVApplicationWindowLayout.h"
#include "services/HVCommandChannel.h"
#include "services/HVHeartbeatListenerPeer.h"
#include "services/HVServicePage.h"

HVApplicationChannels::HVApplicationChannels(EndTest endTest) : HVExternalApplication(std::move(endTest)) {
  HVApplicationResponsiveness::shared().setHost({nullptr, [this] { restartAdobeApplication(); }});
  HVHeartbeatListenerPeer::Host listenerHost;
  listenerHost.applicationName = [this] { return configuration().applicationName; };
  HVHeartbeatListenerPeer::shared().setHost(std::move(listenerHost));
}

HVApplicationChannels::~HVApplicationChannels() {
  HVApplicationResponsiveness::shared().setHost({});
  HVHeartbeatListenerPeer::shared().setHost({});
}

// ---- the launch ---------------------------------------------------------------------

void HVApplicationChannels::launchApplication(const std::string& name) {
  HVCommandChannel::shared().setLaunchStart(hv::Clock::shared().now());
  HVApplicationWindowLayout::shared().lookUpBrowserWindow();
  // After the Restart button, later launches neither copy nor run the pre-launch script.
  if (HVCommandChannel::shared().restartByButton()) setApplicationRestart(true);
  HVExternalApplication::launchApplication(name);
}

void HVApplicationChannels::willLaunch() {
  HVCommandChannel& channel = HVCommandChannel::shared();
  channel.setSecureChannel(configuration().requiresWSS);
  channel.setLaunchedApplication(std::nullopt, configuration().applicationName);
  if (configuration().requiresWSS) channel.setupWebSocketServer();
}

void HVApplicationChannels::didLaunch(const hv::RunningApplication& app) {
  HVCommandChannel::shared().setLaunchedApplication(app, configuration().applicationName);
  if (configuration().restartApplication) HVApplicationResponsiveness::shared().startAppResponsivenessMonitoring(app);
}

bool HVApplicationChannels::handOverAtTermination() {
  HVCommandChannel& channel = HVCommandChannel::shared();
  if (!channel.navigationHandOver()) return false;
  std::optional<std::string> url = channel.navigationURL() ? channel.navigationURL() : channel.secondNavigationURL();
  if (url)
    if (auto page = HVServicePage::current())
      if (hv::WKWebView* view = page->zoomWebView()) view->loadRequest(hv::URLRequest(*url));
  HVApplicationWindowLayout::shared().show();
  return true;
}

// ---- quitting and restarting ----------------------------------------------------------

void HVApplicationChannels::quitApplicationNamed(const std::string& name) {
  if (auto page = HVServicePage::current())
    if (std::shared_ptr<HVProcessManager> manager = page->processManager()) return manager->killRunningApp(name);
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
    if (app.name == name) hv::Workspace::shared().terminateApplication(app.pid);
}

bool HVApplicationChannels::waitForTermination(int pid) {
  if (pid <= 0) return true;
  const double deadline = hv::Clock::shared().monotonic() + kTerminationWaitLimitSeconds;
  while (!hv::Workspace::shared().isTerminated(pid)) {
    if (hv::Clock::shared().monotonic() >= deadline) {
      HVLOG_ERROR("The application did not end within {} seconds", kTerminationWaitLimitSeconds);
      return false;
    }
    hv::RunLoop::main().runFor(1.0);
  }
  return true;
}

bool HVApplicationChannels::quitLaunchedApplication() {
  const std::optional<hv::RunningApplication>& launched = HVCommandChannel::shared().launchedApplication();
  const int pid = launched ? launched->pid : 0;
  quitApplicationNamed(configuration().processName);
  return waitForTermination(pid);
}

void HVApplicationChannels::killApplication() {
  const LaunchState state = launchState();
  if (state.processName)
    quitApplicationNamed(*state.processName);
  else if (state.nameToCheck && checkForRunningApplication(*state.nameToCheck))
    quitApplicationNamed(*state.nameToCheck);
  HVLOG_INFO("killApplication Called");
}

void HVApplicationChannels::restartAdobeApplication() {
  HVCommandChannel& channel = HVCommandChannel::shared();
  channel.stopWebSocketServer();
  channel.clearAcceptedSocket();
  channel.setCommunicationStarted(false);
  setApplicationRestart(true);
  HVLOG_INFO("app to quit - {}", configuration().applicationName);
  (void)quitLaunchedApplication();  // the page reloads whether or not it ended in time
  HVLOG_INFO("Websocket cleanup complete. Relaunching application.");
  hv::RunLoop::main().post([] {
    if (auto page = HVServicePage::current())
      if (hv::WKWebView* view = page->zoomWebView()) view->reload();
  });
}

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
  HVCommandChannel::shared().setLaunchedApplication(*app, configuration().applicationName);
  watchTermination(app->pid);
  HVApplicationWindowLayout& layout = HVApplicationWindowLayout::shared();
  if (!layout.applicationWidthAd().empty()) layout.setupApplicationWindow(layout.applicationWidthAd());
}

bool HVApplicationChannels::restoreApplicationPreferences() {
  std::string errorCode;
  const bool done = launchScript(configuration().postLaunchScriptPath, errorCode, true);
  HVLOG_INFO("restoreApplicationPreferences Called");
  return done;
}

// ---- the page's other names ---------------------------------------------------------

void HVApplicationChannels::minimizeHalvane() {
  HVApplicationWindowLayout::shared().hide();
  HVLOG_INFO("minimizeHalvane will call HIDE");
}

void HVApplicationChannels::maximizeHalvane() {
  HVApplicationWindowLayout::shared().show();
  HVLOG_INFO("maximizeHalvane will call SHOW");
}

bool HVApplicationChannels::isApplicationConnected() { return HVCommandChannel::shared().isApplicationConnected(); }
void HVApplicationChannels::stopWebSocketServer() { HVCommandChannel::shared().stopWebSocketServer(); }

bool HVApplicationChannels::copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override) {
  return HVAcrobatDocuments::shared().copyAcrobatDocumentsFrom(from, to, override);
}
std::optional<std::string> HVApplicationChannels::venlaInit() { return HVAcrobatDocuments::shared().venlaInit(); }
bool HVApplicationChannels::checkIfSupportedApplicationInstalled() {
  return HVAcrobatDocuments::checkIfSupportedApplicationInstalled();
}

void HVApplicationChannels::setupApplicationWindow(const std::string& width) {
  HVApplicationWindowLayout::shared().setupApplicationWindow(width);
}
void HVApplicationChannels::pathwayNavigation(const std::string& url) {
  HVApplicationWindowLayout::shared().pathwayNavigation(url);
}
void HVApplicationChannels::handleAcrobatNavigation() { HVApplicationWindowLayout::shared().handleAcrobatNavigation(); }
bool HVApplicationChannels::checkAccessibilityPermission() {
  return HVApplicationWindowLayout::shared().checkAccessibilityPermission();
}
void HVApplicationChannels::openSystemSettings(const std::string& pane) {
  HVApplicationWindowLayout::shared().openSystemSettings(pane);
}

void HVApplicationChannels::sendToAcrobat(const std::string& message) {
  HVHeartbeatListenerPeer::shared().sendToAcrobat(message);
}
hv::Value HVApplicationChannels::getLastAcrobatHeartBeat() {
  return HVHeartbeatListenerPeer::shared().getLastAcrobatHeartBeat();
}
void HVApplicationChannels::startAcrobatListener(int32_t port) {
  HVHeartbeatListenerPeer::shared().startAcrobatListener(port);
}
void HVApplicationChannels::stopAcrobatListener() { HVHeartbeatListenerPeer::shared().stopAcrobatListener(); }
