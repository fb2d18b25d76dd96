/*
 * Keeps the page's side of a local HTTP listener. Page calls on the main thread start and stop the
 * listener, which is made by a process-wide factory, and a repeating timer that reports silence to
 * the page. The listener's hooks on the connection queue record each heartbeat, pass posted bodies
 * to the page, and hand queued page messages back one per poll, with the queue guarded by `mutex_`
 * and the rest kept in atomics. Every block posted to the main loop carries the `generation_` it
 * was made under, so work still pending when `reset()` runs is dropped. A post counts as the
 * application connecting only after its sender is matched to the launched process off the main
 * thread.
 */
#include "services/HVHeartbeatListenerPeer.h"

#include <cmath>
#include <csignal>
#include <cstring>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/desktop_services.h"
#include "hv/dispatch.h"
#include "hv/host_info.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"
#include "hv/wk_web_view.h"
#include "services/HVCommandChannel.h"
#include "services/HVLaunchedProcess.h"
#include "services/HVServicePage.h"

namespace {

// Makes a new summary whose lines go to the info log; `reset()` installs a new one, so counting
// starts over.
HVLogSummary refusedPostsSummary() {
  return HVLogSummary("Posts from other processes", [](const std::string& line) { HVLOG_INFO("{}", line); });
}

// This is a function-local static, so every peer shares one factory. It stays empty until
// `setServerFactory`, and while it is empty `startAcrobatListener` only logs an error.
HVHeartbeatListenerPeer::ServerFactory& heartbeatServerFactory() {
  static HVHeartbeatListenerPeer::ServerFactory factory;
  return factory;
}

// Copies the text's bytes with no terminator added.
hv::Data bytesOf(std::string_view text) { return hv::Data(text.begin(), text.end()); }

// Runs the page's side of a request on the main thread; what it throws is logged as
// "Exception in <step>: <what>" and goes no further: a request never ends the program.
template <typename Step>
void guarded(std::string_view step, Step&& run) {
  try {
    run();
  } catch (const std::exception& error) {
    // Only throws derived from `std::exception` are caught here.
    HVLOG_ERROR("Exception in {}: {}", step, error.what());
  }
}

}  // namespace

// Replacing the factory affects only listeners started after this call.
void HVHeartbeatListenerPeer::setServerFactory(ServerFactory factory) { heartbeatServerFactory() = std::move(factory); }

void HVHeartbeatListenerPeer::setHost(Host host) { host_ = std::move(host); }

// Invalidating the timer stops it from calling `checkAcrobatHeartBeat` on this object. Each start
// calls this first, so at most one listener and one timer exist at a time.
void HVHeartbeatListenerPeer::stopServerAndCheck() {
  if (server_) server_->stop();
  server_.reset();
  if (heartBeatTimer_) heartBeatTimer_->invalidate();
  heartBeatTimer_.reset();
}

void HVHeartbeatListenerPeer::reset() {
  stopServerAndCheck();
  // Main-thread blocks already posted by `setIsAcrobatApplicationConnected` and
  // `makeAcrobatCallBacks` compare their captured value with this one and return early.
  ++generation_;
  applicationKnownConnected_ = false;
  std::lock_guard lock(mutex_);
  queue_.clear();
  // -1 means no heartbeat yet: `getLastAcrobatHeartBeat` then returns an empty value, and the
  // check does nothing.
  lastHeartbeat_ = -1;
  timeoutReported_ = false;
  refusedPosts_ = refusedPostsSummary();
}

int64_t HVHeartbeatListenerPeer::millisecondsSinceBoot() {
  // Seconds are rounded to the nearest millisecond, so 12.3456 s gives 12346.
  return std::llround(hv::HostInfo::shared().secondsSinceBoot() * 1000);
}

std::optional<uint16_t> HVHeartbeatListenerPeer::listeningPort() const {
  if (!server_) return std::nullopt;
  return server_->port();
}

// ---- page calls ---------------------------------------------------------------------

void HVHeartbeatListenerPeer::startAcrobatListener(int32_t port) {
  // One listener and one check run at a time; an interval of 0 means no check.
  stopServerAndCheck();
  hv::Error error;
  // The port keeps its low 16 bits, so 65537 becomes 1. With no factory, the error is filled in
  // here so the log line below still has a description.
  if (heartbeatServerFactory())
    server_ = heartbeatServerFactory()(static_cast<uint16_t>(port & 0xFFFF), &error);
  else
    error = hv::Error{"HVHeartbeatListener", 1, "no listener can be made here"};
  if (!server_) HVLOG_INFO("Error starting HTTP Server: {}", error.description);
  // The interval is in seconds and becomes the timer's period. The timer captures `this`, so it
  // must be invalidated through `stopServerAndCheck` before the peer goes away.
  const int32_t interval = HVSettings::settings().heartBeatInterval();
  if (interval > 0)
    heartBeatTimer_ = hv::RunLoop::main().scheduleTimer(static_cast<double>(interval), true,
                                                        [this](hv::Timer&) { checkAcrobatHeartBeat(); });
}

void HVHeartbeatListenerPeer::stopAcrobatListener() {
  HVLOG_INFO("StopAcrobatListener Called");
  stopServerAndCheck();
  closeAcrobatApplication();
}

// With no name callback, or an empty name, nothing is signalled. Otherwise SIGKILL goes to every
// running application whose name matches exactly, and each result is ignored.
void HVHeartbeatListenerPeer::closeAcrobatApplication() {
  const std::string name = host_.applicationName ? host_.applicationName() : std::string();
  if (name.empty()) return;
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
    if (app.name == name) (void)hv::Workspace::shared().signal(app.pid, SIGKILL);  // refused for others' processes
}

void HVHeartbeatListenerPeer::sendToAcrobat(const std::optional<std::string>& text) {
  // A missing text is logged and dropped. Otherwise it goes to the back of the queue, which
  // `getAcrobatMessage` empties from the front.
  if (!text) {
    HVLOG_INFO("Warning: sendToAcrobat called with nil result");
    return;
  }
  std::lock_guard lock(mutex_);
  queue_.push_back(bytesOf(*text));
}

hv::Value HVHeartbeatListenerPeer::getLastAcrobatHeartBeat() const {
  HVLOG_INFO("getLastAcrobatHeartBeat Called");
  // The atomic is read once, so the test and the returned value agree.
  const int64_t last = lastHeartbeat_;
  return last < 0 ? hv::Value() : hv::Value(last);
}

HVHeartbeatListenerPeer::HVHeartbeatListenerPeer(HVCommandChannel& channel)
    : channel_(channel), refusedPosts_(refusedPostsSummary()) {}

// ---- the listener's hooks -----------------------------------------------------------

void HVHeartbeatListenerPeer::acrobatHeartBeat() {
  // The monotonic time measures the silence in `checkAcrobatHeartBeat`; the boot-relative
  // milliseconds are what the page sees.
  lastHeartbeatClock_ = hv::Clock::shared().monotonic();
  lastHeartbeat_ = millisecondsSinceBoot();
}

void HVHeartbeatListenerPeer::setIsAcrobatApplicationConnected(const HVLocalPeer& peer) {
  // The generation is captured on the connection queue, before the hop to the main loop.
  const uint64_t generation = generation_;
  hv::RunLoop::main().post([this, peer, generation] {
    guarded("setIsAcrobatApplicationConnected", [this, &peer, generation] {
      if (generation != generation_) return;  // reset
      // Once the channel is started, every post counts, and no one asks who sent it.
      if (channel_.isHTTPCommunicationStarted()) {
        applicationKnownConnected_ = true;
        return;
      }
      const auto& app = channel_.launchedApplication();
      const std::optional<hv::ProcessIdentity> process = HVLaunchedProcess::known();
      // This is the cheap check on the main thread: a launched application and a known process
      // with the same pid must exist, or the post is refused.
      if (!app || !process || app->pid != process->pid) return logRefusedPost(peer);
      // Whose the post is reads /proc: asked on the pool, the answer taken here.
      hv::DispatchQueue::global()->async([this, peer, process, generation] {
        // This runs on the global queue, because the lookup reads /proc.
        const bool launched = HVCommandChannel::isPeerOfLaunchedApplication(peer);
        hv::RunLoop::main().post([this, peer, process, launched, generation] {
          guarded("setIsAcrobatApplicationConnected", [this, &peer, process, launched, generation] {
            if (generation != generation_) return;
            const auto& now = channel_.launchedApplication();
            // The launched application or known process may have changed while the pool worked, so
            // the identity and pid are checked again before the channel is marked started.
            if (launched && now && HVLaunchedProcess::known() == process && now->pid == process->pid) {
              channel_.setHTTPCommunicationStarted();
              applicationKnownConnected_ = true;
            } else {
              logRefusedPost(peer);
            }
          });
        });
      });
    });
  });
}

void HVHeartbeatListenerPeer::logRefusedPost(const HVLocalPeer& peer) {
  // A line is written only when the summary admits it.
  if (refusedPosts_.admit())
    HVLOG_INFO("A post from {}:{}, not the launched application, does not count as connected", peer.host, peer.port);
}

void HVHeartbeatListenerPeer::makeAcrobatCallBacks(const std::optional<std::string>& text) {
  // Bodies that are not UTF-8 reach the page as an empty text.
  std::string body = text.value_or("");
  const uint64_t generation = generation_;
  // The body is moved into the block and reaches the host's `deliverToPage` if set, else the
  // current page's callback. If neither exists, the body is dropped.
  hv::RunLoop::main().post([this, body = std::move(body), generation] {
    guarded("makeAcrobatCallBacks", [this, &body, generation] {
      if (generation != generation_) return;
      if (host_.deliverToPage) return host_.deliverToPage(body);
      if (auto page = HVServicePage::current())
        if (HVBridgeResponse callback = page->acrobatCallBackMethod()) callback(hv::Value(body));
    });
  });
}

hv::Data HVHeartbeatListenerPeer::getAcrobatMessage() {
  // Each poll clears the reported flag, so a later silence is reported again.
  timeoutReported_ = false;
  try {
    std::lock_guard lock(mutex_);
    // An empty queue answers with `kDefaultReply`.
    if (queue_.empty()) return bytesOf(kDefaultReply);
    hv::Data next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  } catch (const std::exception& error) {
    HVLOG_INFO("Exception in getAcrobatMessage: {}", error.what());
    return bytesOf(kDefaultReply);
  }
}

void HVHeartbeatListenerPeer::checkAcrobatHeartBeat() {
  const int64_t last = lastHeartbeat_;
  const int64_t interval = HVSettings::settings().heartBeatInterval();
  // The check skips when there is no heartbeat yet, checks are off, the timeout is already
  // reported since the last poll, or a timeout script is still running.
  if (last < 0 || interval <= 0 || timeoutReported_ || checkRunning_) return;
  // Both sides are in milliseconds. With an interval of 5 and a heartbeat 5.2 s ago, 5200 > 5000
  // and the check goes on; exactly 5000 is not a timeout.
  if ((hv::Clock::shared().monotonic() - lastHeartbeatClock_) * 1000 <= static_cast<double>(interval * 1000)) return;
  const std::string script = "HandleAcrobatTimeout(" + std::to_string(last) + ")";
  // Set before the script runs, so ticks during the asynchronous evaluation start no second one.
  // `done` clears it and marks the timeout reported.
  checkRunning_ = true;
  auto done = [this] {
    timeoutReported_ = true;
    checkRunning_ = false;
  };
  // The host's evaluator must call `done`, or every later check is skipped.
  if (host_.evaluateScript) return host_.evaluateScript(script, done);
  auto page = HVServicePage::current();
  hv::WKWebView* view = page ? page->zoomWebView() : nullptr;
  if (!view) {
    // With no web view, the running flag is cleared but nothing is marked reported, so the next
    // tick tries again.
    checkRunning_ = false;
    return;
  }
  // `done` runs whether the script succeeded or failed.
  view->evaluateJavaScript(script, [done](hv::Result<hv::Value>) { done(); });
}
