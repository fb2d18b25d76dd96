#include "services/HVPageSession.h"

#include <atomic>

#include "core/HVUnwired.h"

namespace {

std::atomic<HVPageSession*>& currentSession() {
  static std::atomic<HVPageSession*> session{nullptr};
  return session;
}

}  // namespace

// The channel keeps the watch it starts when the commit retries run out; the watch is made
// after it, and the channel only keeps the reference until then.
HVPageSession::HVPageSession()
    : channel(dataFiles, responsiveness),
      responsiveness(channel),
      documents(dataFiles, channel),
      layout(channel),
      listener(channel) {}

HVPageSession::~HVPageSession() {
  HVPageSession* self = this;
  currentSession().compare_exchange_strong(self, nullptr);
  reset();
}

void HVPageSession::reset() {
  channel.reset();
  responsiveness.reset();
  layout.reset();
  listener.reset();
  documents.reset();
  dataFiles.destinationPath.clear();
  dataFiles.folder.clear();
  dataFiles.pageBaseUrl.reset();
}

HVPageSession& HVPageSession::current() {
  HVPageSession* session = currentSession().load();
  if (!session) HVUnwiredService("page session");
  return *session;
}

void HVPageSession::setCurrent(HVPageSession* session) { currentSession() = session; }

// The browser's admin-quit alert keeps a hidden window hidden through this.
HVApplicationWindowLayout& HVApplicationWindowLayout::shared() { return HVPageSession::current().layout; }
