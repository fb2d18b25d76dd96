// One test's session of page services: the pieces every page object of the run shares and
// that reach each other: the data-file sync record (with the page's base URL), the
// external application's command channel, the watch on its responsiveness, its documents,
// the side-by-side window layout and the heartbeat listener's page side. Each piece is
// handed the others it needs when the session builds it; none looks another up.
//
// app/HVServiceWiring.cpp builds the program's one session and the page families over it.
// Desktop callbacks that start outside any page service (the local servers' events, the
// browser's admin-quit alert) reach the program's session through current(), and only
// they: that is the one place a piece is looked up.
#pragma once

#include "services/DataFileSyncState.h"
#include "services/HVAcrobatDocuments.h"
#include "services/HVApplicationResponsiveness.h"
#include "services/HVApplicationWindowLayout.h"
#include "services/HVCommandChannel.h"
#include "services/HVHeartbeatListenerPeer.h"

class HVPageSession {
 public:
  HVPageSession();
  ~HVPageSession();
  HVPageSession(const HVPageSession&) = delete;
  HVPageSession& operator=(const HVPageSession&) = delete;

  DataFileSyncState dataFiles;
  HVCommandChannel channel;
  HVApplicationResponsiveness responsiveness;
  HVAcrobatDocuments documents;
  HVApplicationWindowLayout layout;
  HVHeartbeatListenerPeer listener;

  // Stops the servers and timers and forgets the run (tests).
  void reset();

  // The session the program wired, for desktop callbacks (see above); asked for unwired,
  // the program ends (core/HVUnwired.h).
  static HVPageSession& current();
  static void setCurrent(HVPageSession* session);
};
