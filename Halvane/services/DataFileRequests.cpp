// The wire side of the data-file sync: the manifest, the destination folder, the signed
// request URL, the manifest, chunk and delete requests, and how an answer is read.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <pugixml.hpp>

#include "core/HVServiceInterface.h"
#include "core/HVServiceQuery.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/clock.h"
#include "hv/dispatch.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "services/HVDataFileService.h"
#include "services/ServiceText.h"

namespace {

// Ticks count ten million per second from this origin. generateTicks(0) gives 621355968000000000,
// and generateTicks(1.5) adds 15000000 to that; ticksToDate undoes the same sum.
constexpr double kTicksAtUnixEpoch = 621355968000000000.0;
// The shipped secret that generatePostURL hashes the parameters with; without it no URL is built.
constexpr const char* kSaltKey = "StringHashSalt";
// The manifest answer's body is never read; a bound keeps a hostile one small.
constexpr uint64_t kMaxManifestReplyBytes = 1 << 20;
// Limit handed to readText for the partial-manifest file: 16 << 20 bytes, that is 16 MiB.
constexpr uint64_t kMaxPartialManifestBytes = 16 << 20;

// The manifest walk's bounds, far above any exam's data folder: a folder deeper than this, or
// names beyond this count, are left out of the manifest (and logged).
constexpr hv::files::WalkBounds kManifestBounds{100000, 128};

// Appends one self-closing file element per regular file beneath root, holding its XML-escaped
// relative name with backslashes, its size and its modification time in ticks. Every callback
// returns true, so an entry whose attributes cannot be read is logged and skipped while the walk
// goes on, and only the bounds end it early.
void listFiles(const std::string& root, std::string& out) {
  const hv::files::WalkEnd end = hv::files::walkFolder(root, kManifestBounds, [&](const hv::files::WalkEntry& entry) {
    if (entry.isDirectory) return true;
    // Strips root and the separator after it: root "/d" and "/d/sub/a.txt" give "sub/a.txt", later
    // "sub\\a.txt". std::min keeps substr in range for a path no longer than root.
    std::string relative = entry.path.substr(std::min(entry.path.size(), root.size() + 1));
    hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(entry.path);
    if (!attributes) {
      HVLOG_ERROR("Error in GenerateManifest: {}", attributes.error().description);
      return true;
    }
    // Links are not followed; only plain files are described.
    if (attributes->type != hv::files::FileType::Regular || hv::lastPathComponent(relative).front() == '.') return true;
    std::replace(relative.begin(), relative.end(), '/', '\\');
    out += fmt::format("<file name=\"{}\" size=\"{}\" ticks=\"{}\" />", nb::stringByEscapingXMLEntities(relative),
                       attributes->size, HVDataFileService::generateTicks(attributes->modificationDate));
    return true;
  });
  // Reaching either bound keeps the elements appended so far, so the manifest comes out partial
  // rather than empty.
  if (end.entriesReached)
    HVLOG_ERROR("GenerateManifest stopped after {} entries: the rest is not described", kManifestBounds.maxEntries);
  if (end.depthReached)
    HVLOG_ERROR("GenerateManifest left what lies deeper than {} levels undescribed", kManifestBounds.maxDepth);
}

// The last path component of a URL's path replaced (scheme, host and port kept).
std::string withLastPathComponent(const std::string& url, std::string_view component) {
  size_t schemeEnd = url.find("://");
  size_t pathStart = schemeEnd == std::string::npos ? 0 : url.find('/', schemeEnd + 3);
  if (pathStart == std::string::npos) return url + "/" + std::string(component);
  size_t end = url.find_first_of("?#", pathStart);
  std::string path = url.substr(pathStart, end == std::string::npos ? std::string::npos : end - pathStart);
  size_t slash = path.rfind('/');
  return url.substr(0, pathStart) + path.substr(0, slash + 1) + std::string(component);
}

// A POST to the service with the time-out and the bound on its answer.
hv::HttpRequest servicePost(const std::string& url, double timeout, uint64_t maxReplyBytes) {
  hv::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = timeout;
  // maxBodyBytes bounds the answer that is read, which is how each caller caps its reply size.
  request.maxBodyBytes = maxReplyBytes;
  return request;
}

std::string describeRequest(const hv::HttpRequest& request) {
  std::string fields;
  // One "name = value; " entry per header, used only for the log line in makeRequest.
  for (const auto& [name, value] : request.headers.fields()) fields += fmt::format("{} = {}; ", name, value);
  return fields;
}

}  // namespace

// ---- base URL and ticks ------------------------------------------------------------------------

void HVDataFileService::setBaseUrl(std::string url) { state_.pageBaseUrl = std::move(url); }

std::string HVDataFileService::getBaseUrl() const {
  // A base URL set by the page wins over the service configuration's; with neither, the result is
  // empty and generatePostURL builds on an empty base.
  if (state_.pageBaseUrl) return *state_.pageBaseUrl;
  return HVServiceInterface::sharedInstance().configURL().value_or("");
}

int64_t HVDataFileService::generateTicks(double secondsSince1970) {
  // The scaled value is truncated toward zero, so fractions of a tick are dropped.
  return static_cast<int64_t>(std::trunc(secondsSince1970 * 10000000.0 + kTicksAtUnixEpoch));
}

double HVDataFileService::ticksToDate(std::string_view ticks) {
  // Parses the text as a double; processFileIdentifiers uses this to turn the last-write header
  // into seconds since 1970.
  return (servicetext::doubleValue(ticks) - kTicksAtUnixEpoch) / 10000000.0;
}

// ---- manifests -------------------------------------------------------------------------------

std::string HVDataFileService::generateManifest(const std::string& folder) {
  // The element is always opened and closed, so a missing or non-folder path yields
  // "<files></files>".
  std::string manifest = "<files>";
  // Trailing slashes are trimmed so listFiles strips exactly root plus one separator; a lone "/"
  // is kept.
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (hv::files::isDirectory(root)) listFiles(root, manifest);
  return manifest + "</files>";
}

std::string HVDataFileService::generateManifestWhileTheLoopRuns(const std::string& folder) {
  // The walk goes off the main thread (a large folder takes seconds); the page's call spins
  // the loop meanwhile, as it does for the chunks.
  auto manifest = std::make_shared<std::optional<std::string>>();
  // The walk runs on a global queue and posts its result through the main queue, so only the main
  // thread writes the slot the wait reads. The shared pointer keeps the slot alive for both
  // blocks. Each runUntil slice lasts at most one second and ends early once the slot is filled,
  // and the outer loop repeats slices until it is.
  hv::DispatchQueue::global()->async([folder, manifest] {
    std::string walked = generateManifest(folder);
    hv::DispatchQueue::main()->async([manifest, walked = std::move(walked)] { *manifest = walked; });
  });
  while (!manifest->has_value()) hv::RunLoop::current().runUntil([&] { return manifest->has_value(); }, 1.0);
  return **manifest;
}

// The callback is delivered on the main run loop and fills the slot; the wait runs the current
// loop in one-second slices until then. sendAsync's own result is discarded, so the callback
// carries both success and error.
hv::Result<hv::HttpResponse> HVDataFileService::exchangeWhileTheLoopRuns(hv::HttpRequest request) {
  // The exchange runs on the HTTP client's thread, bounded by its time-out; the page's call
  // spins the loop meanwhile.
  auto reply = std::make_shared<std::optional<hv::Result<hv::HttpResponse>>>();
  (void)hv::HttpClient::shared().sendAsync(
      std::move(request), hv::RunLoop::main(),
      [reply](hv::Result<hv::HttpResponse> result) { *reply = std::move(result); });
  while (!reply->has_value()) hv::RunLoop::current().runUntil([&] { return reply->has_value(); }, 1.0);
  // The callback has already filled the slot, so the reply is moved out of it.
  return std::move(**reply);
}

// Three outcomes: nullopt when the file cannot be read or is no files document, and an empty
// string when nothing more is wanted, with partialPass cleared. Otherwise it returns the one-line
// manifest body.
std::optional<std::string> HVDataFileService::generatePartialManifest() {
  DataFileSyncState& state = state_;
  const std::string& path = state.partialManifestPath;
  // No file: nothing more is wanted. A file that is no plain file or too large is
  // refused, and removed like any other.
  hv::Result<std::string> text = std::string();
  // text starts as an empty success, so a missing file takes the "nothing more is wanted" branch
  // rather than the error one.
  if (hv::files::existsNoFollow(path)) {
    // A path that exists but is a folder, link or other non-regular file gets an EINVAL error
    // instead of being read.
    text = hv::files::isRegularFile(path) ? hv::files::readText(path, kMaxPartialManifestBytes)
                                          : hv::Result<std::string>(hv::files::posixError(EINVAL, "read", path));
  }
  discard(path);
  if (!text) {
    HVLOG_ERROR("Error reading the partial manifest: {}", text.error().description);
    return std::nullopt;
  }
  std::string body = hv::trimmed(*text);
  // Line breaks are removed, not only trimmed, so a manifest spread over several lines still
  // matches "<files />" and is sent as one line.
  body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == '\r' || c == '\n'; }), body.end());
  if (body.empty() || body == "<files />") {
    state.partialPass = false;
    return std::string();
  }
  // The body goes to the service as it is: it must at least be a manifest.
  pugi::xml_document document;
  // A parse failure, or a root other than files, refuses the body; only its size is logged, never
  // its text.
  if (!document.load_string(body.c_str()) || std::string_view(document.document_element().name()) != "files") {
    HVLOG_ERROR("The partial manifest ({} bytes) is no manifest", body.size());
    return std::nullopt;
  }
  return body;
}

// ---- destination folder ------------------------------------------------------------------------

bool HVDataFileService::refreshNetworkCacheRoot(DataFileSyncState& state) {
  // The network cache root is the PristineDrive volume when that folder exists, and empty
  // otherwise; the return value tells which.
  std::string pristine = hv::Paths::join(hv::Paths::volumes(), "PristineDrive");
  state.networkCacheRoot = hv::files::isDirectory(pristine) ? pristine : std::string();
  return !state.networkCacheRoot.empty();
}

bool HVDataFileService::generatePristinePath(const std::string& programId) {
  DataFileSyncState& state = state_;
  (void)refreshNetworkCacheRoot();  // only the root it sets matters here
  // A root shorter than two characters, including the empty one set above, falls back to the
  // shared users folder.
  std::string root =
      state.networkCacheRoot.size() >= 2 ? state.networkCacheRoot : hv::Paths::join(hv::Paths::usersShared(), "");
  std::string examFiles = hv::Paths::join(root, "ORN/Exam Files");
  // Checked before joining, so only a single plain name is placed under Exam Files.
  if (!hv::files::isPlainFileName(programId)) {
    HVLOG_ERROR("The program identifier is no folder name: no data files for it");
    return false;
  }
  // A refusal by confinedPath is logged and leaves destinationPath unchanged.
  hv::Result<std::string> destination = hv::files::confinedPath(hv::Paths::join(examFiles, programId), state.folder);
  if (!destination) {
    HVLOG_ERROR("The data folder name is refused: {}", destination.error().description);
    return false;
  }
  // The trailing slash keeps the field's documented form.
  state.destinationPath = *destination + "/";
  return true;
}

// ---- the signed URL ----------------------------------------------------------------------------

std::optional<std::string> HVDataFileService::generatePostURL(const std::string& programId,
                                                              const std::string& environment,
                                                              const std::string& refresh,
                                                              const std::string& pageToHit) {
  DataFileSyncState& state = state_;
  std::string base = getBaseUrl();
  std::optional<std::string> sftp = servicetext::textOf(HVSettings::settings().getSftpUrl());
  // The SFTP setting replaces the base only when the page set no base URL and the setting has at
  // least two characters.
  if (!isBaseUrlSet() && sftp && sftp->size() >= 2) base = *sftp;
  size_t at = servicetext::findIgnoringCase(base, "GetConfiguration.aspx");
  if (at != std::string::npos) base.replace(at, std::string_view("GetConfiguration.aspx").size(), "GCO/" + pageToHit);
  // For the status page the last path component is swapped too, so even a base that never named
  // the configuration page ends in VerifyDFStatus.aspx.
  if (pageToHit == "VerifyDFStatus.aspx") base = withLastPathComponent(base, "VerifyDFStatus.aspx");

  // Stored in the record and sent as ts, so the signature covers the moment the URL was built.
  state.requestTime = hv::Clock::shared().now();
  std::string folder = state.folder;
  // The folder goes to the server with backslashes, like the manifest's file names.
  std::replace(folder.begin(), folder.end(), '/', '\\');
  hv::Dictionary params;
  params.set("Folder", folder);
  params.set("env", environment);
  params.set("programid", programId);
  params.set("refresh", refresh);
  params.set("ts", std::to_string(generateTicks(state.requestTime)));
  // A nested folder sends readiness "false": "Prereq/Data" becomes "Prereq\\Data", which holds a
  // backslash, while "Data" gives "true".
  params.set("readiness", folder.find('\\') != std::string::npos ? "false" : "true");

  std::optional<std::string> salt = HVSettings::settings().shippedSecret(kSaltKey);
  // No salt means no URL; the callers here treat nullopt as a request that cannot be built.
  if (!salt) {
    HVLOG_ERROR("No request salt in the settings: the data-file request is not signed");
    return std::nullopt;
  }
  // The signature is taken over the lowered parameters before sc is added, with the salt. The
  // whole query, sc included, is then lowered as well.
  params.set("sc", nb::sha256(hv::lowered(dictext::parameterStringForFileSync(params)), *salt));
  HVLOG_INFO("Data-file base URL: {}", base);
  return base + "?" + hv::lowered(dictext::parameterString(params));
}

// ---- requests ----------------------------------------------------------------------------------

std::optional<hv::HttpRequest> HVDataFileService::createRequestWithURL(const std::optional<std::string>& url,
                                                                       const std::string& body) const {
  // A missing URL yields no request, which makeRequest turns into a BadUrl failure.
  if (!url) {
    HVLOG_ERROR("Error: Cannot create request with nil URL");
    return std::nullopt;
  }
  // The manifest answer is capped at 1 MiB, and the body carries the manifest text as XML.
  hv::HttpRequest request = servicePost(*url, requestTimeout_, kMaxManifestReplyBytes);
  request.headers.add("Accept-Encoding", "gzip;q=0");
  request.headers.add("Content-Type", "text/xml");
  request.headers.add("Content-Length", std::to_string(body.size()));
  request.headers.add("x-head-request", "1");
  // The folder header is added only once an earlier answer supplied a guid.
  if (const auto& guid = state_.folderGuid) request.headers.add("x-download-fo-guid", *guid);
  request.headers.add("User-Agent", HVServiceInterface::sharedInstance().userAgentString());
  request.body.assign(body.begin(), body.end());
  return request;
}

std::optional<hv::HttpRequest> HVDataFileService::generateURL(int64_t start, int64_t end) {
  DataFileSyncState& state = state_;
  // A direct transfer asks for refresh "New"; any other chunk asks for "Partial".
  std::optional<std::string> url =
      generatePostURL(programText(), environmentText(), state.directTransfer ? "New" : "Partial", "manifestWS.aspx");
  if (!url) return std::nullopt;
  // A chunk is at most its range: a longer answer is refused while it arrives.
  hv::HttpRequest request = servicePost(*url, requestTimeout_, static_cast<uint64_t>(end - start + 1));
  request.headers.add("Content-Length", "0");
  request.headers.add("Range", fmt::format("bytes={}-{}", start, end));
  if (state.directTransfer) request.headers.add("x-direct-file-transfer", "1");
  request.headers.add("x-download-fi-guid", state.fileGuid);
  // Unlike the manifest request, this always sends the folder header, empty when no guid is known.
  request.headers.add("x-download-fo-guid", state.folderGuid.value_or(""));
  request.headers.add("User-Agent", HVServiceInterface::sharedInstance().userAgentString());
  return request;
}

void HVDataFileService::generateAndSendDeleteRequest() {
  DataFileSyncState& state = state_;
  // Finished and succeeded are set first, so a sync with no folder guid ends as a success without
  // any request.
  state.finished = true;
  state.succeeded = true;
  if (!state.folderGuid) return;
  try {
    std::optional<std::string> url = generatePostURL(programText(), environmentText(), "Partial", "manifestWS.aspx");
    if (!url) {
      HVLOG_ERROR("Error: Cannot create request with nil URL");
      return;
    }
    hv::HttpRequest request = servicePost(*url, requestTimeout_, kMaxManifestReplyBytes);
    request.headers.add("Content-Length", "0");
    request.headers.add("x-delete-folder-request", "1");
    request.headers.add("x-download-fo-guid", *state.folderGuid);
    request.headers.add("User-Agent", HVServiceInterface::sharedInstance().userAgentString());
    // A failed exchange sets failed but leaves succeeded set, and it keeps the guid.
    hv::Result<hv::HttpResponse> reply = exchangeWhileTheLoopRuns(std::move(request));
    if (!reply) {
      HVLOG_ERROR("Error in Generate&SendDeleteRequest: {}", reply.error().description);
      state.failed = true;
      return;
    }
    // Any answer, whatever its status, clears the guid, so createRequestWithURL adds no folder
    // header afterwards.
    state.folderGuid.reset();
  } catch (const std::exception& e) {
    HVLOG_ERROR("Error in Generate&SendDeleteRequest: {}", e.what());
    state.failed = true;
  }
}

// ---- the manifest request and its answer ----------------------------------------------------

void HVDataFileService::makeRequest(const std::optional<std::string>& url, const std::string& body) {
  // One manifest pass builds and logs the request, resets the per-pass fields, waits for the
  // answer and hands it to processResponse. A transport error or exception marks the sync failed,
  // and any failure ends in cleanupAfterError.
  DataFileSyncState& state = state_;
  bool transportFailed = false;
  try {
    std::optional<hv::HttpRequest> request = createRequestWithURL(url, body);
    if (request) {
      HVLOG_INFO("Request URL - {}", request->url);
      HVLOG_INFO("Request HTTPMethod - {}", request->method);
      HVLOG_INFO("Request allHTTPHeaderFields - {}", describeRequest(*request));
    }
    // Cleared before the exchange so that a direct-transfer flag, partial name, file guid or chunk
    // length from the last pass cannot steer this answer's handling.
    state.failed = false;
    state.directTransfer = false;
    state.partialDownload.clear();
    state.fileGuid.clear();
    state.lastChunkLength = 0;
    // The page's sync call waits for the whole sync, spinning the loop.
    hv::Result<hv::HttpResponse> reply =
        request ? exchangeWhileTheLoopRuns(std::move(*request))
                : hv::Result<hv::HttpResponse>(
                      hv::Error{hv::kHttpErrorDomain, static_cast<long>(hv::HttpError::BadUrl), "no request URL"});
    // Having no request is reported as a BadUrl transport failure, so it ends like a lost
    // connection.
    if (!reply) {
      HVLOG_ERROR("Error in HeadRequest: {}", reply.error().description);
      state.markFailed();
      transportFailed = true;
    } else {
      HVLOG_INFO("Response for Head Request: status {}", reply->status);
      // processResponse reports its refusals through state.failed, which the final check reads.
      processResponse(*reply);
    }
  } catch (const std::exception& e) {
    HVLOG_ERROR("Exception in Makerequest: {}", e.what());
    state.markFailed();
    transportFailed = true;
  }
  HVLOG_INFO("Completed head request");
  if (state.failed || transportFailed) cleanupAfterError();
}

void HVDataFileService::processResponse(const hv::HttpResponse& response) {
  DataFileSyncState& state = state_;
  // 304 means nothing changed. During a partial pass that fails the pass; otherwise the sync is
  // complete and the server folder is deleted.
  if (response.status == 304) {
    if (state.partialPass) {
      state.failed = true;
    } else {
      generateAndSendDeleteRequest();
    }
    return;
  }
  std::optional<std::string> length = response.headers.get("x-content-length");
  // Without x-content-length there is no size to download, so the answer is refused.
  if (!length) {
    state.failed = true;
    return;
  }
  processFileIdentifiers(response.headers);
  // Identifiers are stored first because the direct-transfer check reads the flag and name they
  // set.
  if (!processDirectFileTransferIfNeeded(response.headers)) {
    state.failed = true;
    return;
  }
  startDownloadWithContentLength(length);
}

// Both guids must be present or nothing changes. The direct-transfer fields are set only when
// x-direct-file-transfer is exactly "1". lastWriteTime is cleared when its header is absent, so an
// earlier file's time is not reused.
void HVDataFileService::processFileIdentifiers(const hv::HttpHeaders& headers) {
  DataFileSyncState& state = state_;
  std::optional<std::string> fileGuid = headers.get("x-download-fi-guid");
  std::optional<std::string> folderGuid = headers.get("x-download-fo-guid");
  if (!fileGuid || !folderGuid) return;
  state.fileGuid = *fileGuid;
  state.folderGuid = *folderGuid;
  if (headers.get("x-direct-file-transfer").value_or("") != "1") return;
  state.directTransfer = true;
  state.downloadRef = headers.get("x-download-ref");
  if (std::optional<std::string> partial = headers.get("x-partial-download")) state.partialDownload = *partial;
  if (std::optional<std::string> ticks = headers.get("x-file-last-write-time")) {
    state.lastWriteTime = ticksToDate(*ticks);
  } else {
    state.lastWriteTime.reset();
  }
}

// A direct transfer names its file: it must be one plain name inside the folder. The
// old file stays until the new one is complete (it is replaced when stamped).
bool HVDataFileService::processDirectFileTransferIfNeeded(const hv::HttpHeaders& headers) {
  DataFileSyncState& state = state_;
  // An answer that is no direct transfer names no file and always passes.
  if (!state.directTransfer) return true;
  // A missing reference, or one that is not a single plain name, refuses the answer before any
  // download starts.
  if (!state.downloadRef || !hv::files::isPlainFileName(*state.downloadRef)) {
    HVLOG_ERROR("The direct transfer names no plain file: refused");
    return false;
  }
  return true;
}
