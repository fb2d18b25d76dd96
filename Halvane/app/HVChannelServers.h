// The local servers of the external application's channels, made for the page services:
// the WebSocket command channel's server with its delegate, and the heartbeat listener
// with its page hooks. Both listen on loopback only.
#pragma once

class HVPageSession;

// Installs the factories the command channel and the listener peer make their servers
// with, and the listener's page hooks on the session's listener peer.
void HVInstallChannelServers(HVPageSession& session);
