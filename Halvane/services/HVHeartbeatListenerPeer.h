// The page's side of the local HTTP listener that a desktop application polls: every
// request is a heartbeat, the bodies it posts go to the page's callback, the messages the
// page queues go back one per poll, and a timer tells the page once when the application
// has gone quiet. One per test's page session (HVPageSession). The listener's hooks run on the HTTP connection queue;
// the queue and the heartbeat are guarded, page callbacks run on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/HVLogSummary.h"
#include "hv/error.h"
#include "hv/value.h"
#include "services/HVLocalServer.h"

namespace hv {
class Timer;
}
class HVCommandChannel;

class HVHeartbeatListenerPeer {
 public:
  // Makes and starts a loopback listener on `port` whose requests reach the listener's page
  // hooks (app/ points them at the program's session's peer); null with `error` set when it
  // cannot listen.
  using ServerFactory = std::function<std::unique_ptr<HVLocalServer>(uint16_t port, hv::Error* error)>;
  // What the peer asks of the program around it; empty members take the shared page
  // object's: its kept listener callback, its web view for the timeout script.
  struct Host {
    std::function<void(const std::string& body)> deliverToPage;
    std::function<void(const std::string& script, std::function<void()> done)> evaluateScript;
    std::function<std::string()> applicationName;
  };

  static constexpr const char* kDefaultReply = "{\"name\":\"nomessage from Heart Beat HV\"}";

  // Posts from the launched application (the channel's) mark the channel connected.
  explicit HVHeartbeatListenerPeer(HVCommandChannel& channel);
  static void setServerFactory(ServerFactory factory);
  void setHost(Host host);
  // Stops the listener and the check, empties the queue (tests).
  void reset();

  // ---- page calls (main thread)
  void startAcrobatListener(int32_t port);
  void stopAcrobatListener();
  void sendToAcrobat(const std::optional<std::string>& text);
  // The last heartbeat in milliseconds since boot; null before the first.
  hv::Value getLastAcrobatHeartBeat() const;
  bool isRunning() const { return server_ != nullptr; }
  std::optional<uint16_t> listeningPort() const;

  // ---- the listener's hooks (HTTP connection queue)
  void acrobatHeartBeat();
  // Only the launched application's posts mark it connected.
  void setIsAcrobatApplicationConnected(const HVLocalPeer& peer);
  // False once a post has shown the application connected: whose later posts are needs no asking.
  bool wantsApplicationPeer() const { return !applicationKnownConnected_; }
  void makeAcrobatCallBacks(const std::optional<std::string>& text);
  hv::Data getAcrobatMessage();

  // One heartbeat check (the timer's tick).
  void checkAcrobatHeartBeat();
  bool timeoutReported() const { return timeoutReported_; }
  // The summary of posts that did not count (their checks end on the main loop, one by one).
  const HVLogSummary& refusedPostsLog() const { return refusedPosts_; }

 private:
  static int64_t millisecondsSinceBoot();
  void stopServerAndCheck();
  void closeAcrobatApplication();
  // On the main thread: a post that does not mark the application connected.
  void logRefusedPost(const HVLocalPeer& peer);

  HVCommandChannel& channel_;
  Host host_;
  std::unique_ptr<HVLocalServer> server_;
  std::shared_ptr<hv::Timer> heartBeatTimer_;
  mutable std::mutex mutex_;
  std::deque<hv::Data> queue_;
  std::atomic<int64_t> lastHeartbeat_{-1};
  // The same moment on the program's clock, for measuring the silence.
  std::atomic<double> lastHeartbeatClock_{0};
  std::atomic<bool> timeoutReported_{false};
  std::atomic<bool> checkRunning_{false};
  // Bumped by reset(): deliveries and checks still on their way belong to what was reset.
  std::atomic<uint64_t> generation_{0};
  // Set on the main thread when the channel is known connected through a post; reset() clears it.
  std::atomic<bool> applicationKnownConnected_{false};
  // Any local process may post: the posts that do not count are logged in summary.
  HVLogSummary refusedPosts_;
};
