// One remote file downloaded into memory: the page calls that replay a
// recording or print a downloaded PDF set the address, call downloadContent() and, on 0,
// take contentBuffer and store or print it themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/http_client.h"
#include "hv/value.h"

class HVRemoteAsset {
 public:
  // Results of downloadContent().
  static constexpr int32_t kDownloaded = 0;
  static constexpr int32_t kNotFound = 6;        // HTTP 404
  static constexpr int32_t kNotImplemented = 7;  // HTTP 501
  static constexpr int32_t kFailed = 9;          // anything else
  static constexpr double kTimeout = 30.0;
  // Far above any recording or document a page fetches: a server that sends without end
  // fails the download instead of filling the memory for the whole time-out.
  static constexpr uint64_t kMaxContentBytes = 256ull << 20;

  // Fetches remoteContentURL over http or https on the calling thread (up to 30 seconds).
  // 0 with the body in contentBuffer for a 2xx answer; 6 for 404, 7 for 501, 9 for any
  // other status, a transport failure, a body above maxContentBytes, or an address that is
  // not http or https.
  int32_t downloadContent();
  // The same fetch off the calling thread, which goes on: `done` gets the code on the main
  // loop once the exchange has ended, with the body in the asset's contentBuffer for 0.
  static void downloadContentInBackground(std::shared_ptr<HVRemoteAsset> asset, std::function<void(int32_t)> done);

  std::string remoteContentURL;
  std::string localContentDirectory;
  std::string contentFileName;  // last path component of remoteContentURL
  hv::Data contentBuffer;
  std::optional<hv::HttpRequest> downloadRequest;
  uint64_t maxContentBytes = kMaxContentBytes;
  bool fetching = false;  // set when a download starts; the synchronous download keeps it

  // Progress of a connection-driven download; the synchronous download leaves them alone.
  int64_t downloaded = 0;
  std::string localContentURL;
  int64_t bytesReceived = 0;
  int64_t expectedBytes = 0;
  float percentComplete = 0;
  bool connectionRetry = false;
};
