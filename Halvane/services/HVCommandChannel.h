// The command channel of the launched external application: the local WebSocket server
// it connects to, the one connection accepted per run, its text commands and the JSON
// replies, the hello list the page prepares, and the exits when the channel fails.
// One per test's page session (HVPageSession), main thread only. The server itself is the
// servers layer's; the program installs a factory that makes one reporting its events to
// the channel that asked for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/HVLogSummary.h"
#include "hv/desktop_services.h"
#include "hv/directory_beneath.h"
#include "hv/process_table.h"
#include "hv/value.h"
#include "services/HVLocalServer.h"

namespace hv {
class DispatchQueue;
class Timer;
}  // namespace hv
class HVApplicationResponsiveness;
struct DataFileSyncState;

// The accepted peer's socket: the channel sends text on it, and closes it when the peer
// sends more than the channel can hold.
class HVChannelSocket {
 public:
  virtual ~HVChannelSocket() = default;
  virtual void send(const std::string& text) = 0;
  virtual void close(uint16_t code, const std::string& reason) = 0;
};

class HVCommandChannel {
 public:
  // What the channel asks of the program around it. Members left empty take the program's
  // own: the page object's exit sequence, its security call, the page's data base URL
  // (the session's sync record, else the service client's configuration URL).
  struct Host {
    std::function<void(int32_t code)> closeBrowserWithExitCode;
    std::function<void()> enableSecurityWithoutAAC;
    std::function<std::string()> baseUrl;
  };
  // Makes and starts a server on 127.0.0.1 at `port` whose events reach `channel`.
  using ServerFactory = std::function<std::unique_ptr<HVLocalServer>(unsigned port, HVCommandChannel& channel)>;

  static constexpr unsigned kDefaultPort = 8433;
  static constexpr int kCommitPressLimit = 50;
  static constexpr double kCommitInterval = 3.0;
  // The longest CLOS waits for the application to quit before the browser ends anyway.
  static constexpr double kCloseWaitLimitSeconds = 300;
  // What may wait behind file work: beyond either bound the peer's socket is closed as one
  // that sent a message too big (1009).
  static constexpr size_t kHeldCommandsLimit = 1024;
  static constexpr size_t kHeldBytesLimit = 16 * 1024 * 1024;
  // A Command+Enter press: the application's time to come forward before the key goes
  // down, and the key's time down.
  static constexpr double kPressDelay = 0.1;
  static constexpr double kReleaseDelay = 0.05;
  // What FINDIDPATH$ walks at most of the data folder, far beyond any test's data: names in
  // all, and folder levels.
  static constexpr size_t kFindIdEntryLimit = 100000;
  static constexpr size_t kFindIdDepthLimit = 128;
  // LOGURL$ requests under way at once; more are refused and logged.
  static constexpr int kMaxLogUrlsUnderWay = 16;
  // A LOGURL$ longer than this is refused before it is read and signed on the main thread:
  // no request address that long reaches the service (servers and the HTTP client refuse
  // far shorter ones), and the signing of one of megabytes holds the loop for seconds.
  static constexpr size_t kMaxLogUrlLength = 64 * 1024;
  int logUrlsUnderWay() const { return *logUrlsUnderWay_; }

  // The session's sync record (the data folder FINDIDPATH searches, the page's base URL)
  // and the watch started when the commit retries run out.
  HVCommandChannel(DataFileSyncState& dataFiles, HVApplicationResponsiveness& responsiveness);
  static void setServerFactory(ServerFactory factory);
  void setHost(Host host);
  // Back to the state at start (stops a server and the commit series).
  void reset();

  // ---- page calls
  void setParameters(const std::string& text);
  bool isApplicationConnected() const;
  void stopWebSocketServer();
  void setupWebSocketServer();
  bool hasServer() const { return server_ != nullptr; }
  unsigned listeningPort() const { return server_ ? server_->port() : 0; }
  const std::string& helloList() const { return helloList_; }
  const std::optional<std::string>& formIdentifier() const { return formIdentifier_; }

  // ---- the set-up's pieces
  // The display messages as one escaped line with the application name put in.
  static std::string prepareMessagesJson(const hv::Value& displayMessages, const std::string& applicationName);
  // The list without its "]" and with one {"name","value"} object per entry appended.
  static std::string buildHelloList(std::string list, const std::vector<std::pair<std::string, std::string>>& entries);
  // The main screen's size as "<width>x<height>".
  static std::string screenResolution();
  // The listening port: the "WebSocketServerPort" setting (the configuration's, else the
  // settings file's), else 8433.
  static unsigned serverPort();

  // ---- server events (the servers layer's delegate calls these)
  void serverDidStart();
  void serverDidFailWithError(const std::string& error);
  // Accepts the upgrade only from the launched application's process or its descendants,
  // and only while one is launched; `peer` is nullopt when the connection's ends are unknown.
  bool shouldAcceptRequest(const std::string& requestDescription, const std::optional<HVLocalPeer>& peer);
  // Whether the connection comes from the launched application's process or a descendant
  // (the socket's holder found through the process table).
  bool isLaunchedApplicationPeer(const std::optional<HVLocalPeer>& peer) const;
  // The same from any thread that may block (it reads /proc; the server asks while a flood
  // fills it); with `orOf`, also true for a connection of one of those processes or their
  // descendants. `connectedBy`: when the connection was made at the latest, which lets an
  // earlier look at the processes' sockets answer (see hv::ProcessTable::tcpPeerHeldBy).
  static bool isPeerOfLaunchedApplication(const HVLocalPeer& peer, std::vector<pid_t> orOf = {},
                                          std::optional<hv::ProcessTable::Moment> connectedBy = std::nullopt);
  // The same, NotNow when the process table could not be read for want of descriptors or
  // memory (ask again later).
  static hv::KernelAnswer whetherPeerOfLaunchedApplication(
      const HVLocalPeer& peer, std::vector<pid_t> orOf = {},
      std::optional<hv::ProcessTable::Moment> connectedBy = std::nullopt);
  // Where BAK:: and REST:: may read and write: the exam's working folder.
  static std::string workingFolder();
  // The working folder held open and the path beneath it that `path` (a leading "~"
  // expanded) reaches, when that lies in it: links followed and ".." applied as creating
  // the missing folders would. What is then walked beneath the folder, by descriptor,
  // follows no link: one swapped in meanwhile is refused. Any thread.
  struct WorkingPlace {
    hv::DirectoryBeneath folder;
    std::string relative;
  };
  static std::optional<WorkingPlace> placeInWorkingFolder(const std::string& path, bool createWorkingFolder);
  // Restores the backups of `dataFile` into the folder at `path` when that lies in the working
  // folder, made when missing: REST:: and the page's restore alike. Any thread; the password
  // is HVApplicationBackups::passwordFor's.
  static void restoreInWorkingFolder(const std::string& dataFile, const std::string& password, const std::string& path);
  // The working folder held open, reached from the home folder with no link on the way.
  static std::optional<hv::DirectoryBeneath> openWorkingFolder(bool create);
  void webSocketDidOpen(std::shared_ptr<HVChannelSocket> socket);
  void didReceiveMessage(const std::shared_ptr<HVChannelSocket>& socket, const std::string& text);
  void webSocketDidFailWithError(const std::shared_ptr<HVChannelSocket>& socket, const std::string& error);
  void webSocketDidClose(const std::shared_ptr<HVChannelSocket>& socket);

  // The browser's one unsolicited message; sent only on a channel that requires WSS.
  void sendMessageToPanel(const std::string& text);

  // ---- state shared with the launch, the responsiveness watch and the layout
  void setSecureChannel(bool secure) { secureChannel_ = secure; }
  void setLaunchedApplication(std::optional<hv::RunningApplication> app, std::string applicationName);
  const std::optional<hv::RunningApplication>& launchedApplication() const { return launchedApp_; }
  bool isLaunchedApplicationRunning() const;
  void setLaunchStart(double secondsSince1970) { start_ = secondsSince1970; }
  const std::string& intervalString() const { return intervalString_; }
  bool helloReceived() const { return helloReceived_; }
  bool navigationHandOver() const { return navigationHandOver_; }
  const std::optional<std::string>& navigationURL() const { return navigationURL_; }
  const std::optional<std::string>& secondNavigationURL() const { return secondNavigationURL_; }
  // PathwayNavigation: the hand-over without the channel's URL.
  void setPageNavigation(std::string url);
  bool restartByButton() const { return restartByButton_; }
  void setRestartByButton() { restartByButton_ = true; }
  // The restart lets the next upgrade in.
  void clearAcceptedSocket() { acceptedSocket_ = false; }
  bool isCommunicationStarted() const { return isCommunicationStarted_; }
  void setCommunicationStarted(bool started) { isCommunicationStarted_ = started; }
  void setHTTPCommunicationStarted() { isHTTPCommunicationStarted_ = true; }
  bool isHTTPCommunicationStarted() const { return isHTTPCommunicationStarted_; }
  bool commitInit() const { return commitInit_; }
  bool commitInitImmediateShown() const { return commitInitImmediateShown_; }
  void setCommitInitImmediateShown(bool shown) { commitInitImmediateShown_ = shown; }
  void clearCommitInit() { commitInit_ = commitInitImmediateShown_ = false; }
  int32_t commitCounter() const { return commitCounter_; }
  bool commitSeriesRunning() const { return commitTimer_ != nullptr; }
  // What waits behind file work (commands, their bytes), and whether a socket is open.
  size_t heldCommandCount() const { return heldCommands_; }
  size_t heldCommandBytes() const { return heldBytes_; }
  bool isHoldingEvents() const { return fileWorkInFlight_ || !held_.empty(); }
  bool hasOpenSocket() const { return currentSocket_ != nullptr; }

 private:
  void closeBrowserWithExitCode(int32_t code);
  // A socket's event, in its turn: a command, its close, or its failure.
  struct SocketEvent {
    enum class Kind { Message, Close, Failure } kind = Kind::Message;
    std::shared_ptr<HVChannelSocket> socket;
    std::string text;  // the command or the error
  };
  void hold(SocketEvent event);
  void carryOut(const SocketEvent& event);
  void webSocketClosed(const std::shared_ptr<HVChannelSocket>& socket);
  void forgetSocket(const std::shared_ptr<HVChannelSocket>& socket);
  void webSocketFailed(const std::shared_ptr<HVChannelSocket>& socket, const std::string& error);
  void dispatch(const std::shared_ptr<HVChannelSocket>& socket, const std::string& text);
  // BAK::, SHABAK::, REST:: and the FINDIDPATH$ walk run on the channel's serial queue, off
  // the main thread; `then` runs on the main thread once the work is done. The commands,
  // closes and failures that come meanwhile wait, and run in order after it.
  void runFileWork(std::function<void()> work, std::function<void()> then = {});
  void fileWorkDone();
  void handleHelo(const std::shared_ptr<HVChannelSocket>& socket);
  void handleEsec();
  void handleFindIdPath(const std::string& formId, const std::shared_ptr<HVChannelSocket>& socket);
  // The FINDIDPATH reply for the folders named `formId` beneath `folder`; the walk stops
  // once `channel` is gone. Any thread.
  static std::string findIdPath(const std::string& folder, const std::string& formId,
                                const std::weak_ptr<bool>& channel);
  void handlePathwayUrl(const std::string& message, const std::shared_ptr<HVChannelSocket>& socket);
  void handleCommitInit();
  void commitTimerFired();
  void handleCommitComplete();
  void handleClos();
  void handleBackup(const std::string& message, bool onlyWhenChanged);
  void handleRestore(const std::string& message);
  void handleLogUrl(const std::string& message);
  // Queues one Command+Enter press to `app`; the presses go out one after the other.
  void sendCommandEnterToApp(const hv::RunningApplication& app);
  void startNextPress();
  // One counted Command+Enter to the launched application while it runs; `which` names the
  // press in the log ("initial " or "").
  void pressCommit(std::string_view which);
  void stopCommitTimer();
  // Whether an "scheme://host:port" origin is the configured service's (its configuration
  // address, on the fallback domain, or the page's base address).
  bool isServiceOrigin(const std::string& origin) const;
  std::string baseUrl() const;

  DataFileSyncState* dataFiles_;
  HVApplicationResponsiveness* responsiveness_;
  Host host_;
  std::unique_ptr<HVLocalServer> server_;
  std::string helloList_;
  std::optional<std::string> formIdentifier_;
  bool isCommunicationStarted_ = false;
  bool isHTTPCommunicationStarted_ = false;
  bool acceptedSocket_ = false;
  std::shared_ptr<HVChannelSocket> currentSocket_;
  bool secureChannel_ = false;
  bool helloReceived_ = false;
  bool navigationHandOver_ = false;
  std::optional<std::string> navigationURL_;
  std::optional<std::string> secondNavigationURL_;
  bool restartByButton_ = false;
  std::optional<hv::RunningApplication> launchedApp_;
  std::string applicationName_;
  double start_ = 0;
  double interval_ = 0;
  std::string intervalString_;
  std::shared_ptr<hv::Timer> commitTimer_;
  int32_t commitCounter_ = 0;
  bool commitInit_ = false;
  bool commitInitImmediateShown_ = false;
  std::deque<hv::RunningApplication> pressesWaiting_;
  std::shared_ptr<hv::Timer> pressStep_;  // the press under way's next step
  std::shared_ptr<hv::DispatchQueue> fileWork_;
  bool fileWorkInFlight_ = false;
  std::deque<SocketEvent> held_;
  size_t heldCommands_ = 0;
  size_t heldBytes_ = 0;
  // The socket closed for sending more than could be held: what it still sends is dropped.
  std::shared_ptr<HVChannelSocket> refusedSocket_;
  // Any local process may knock: its refusals are logged in summary.
  HVLogSummary refusals_;
  // Dropped by a reset: file work finished after it reports to nobody.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // LOGURL$ requests under way (main thread); shared with their ends, which may come later.
  std::shared_ptr<int> logUrlsUnderWay_ = std::make_shared<int>(0);
};
