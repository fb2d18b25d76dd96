// What both web views share: requests, frames, navigation actions and responses, load
// errors, server-trust challenges, script messages and user scripts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/server_trust.h"
#include "hv/url.h"
#include "hv/value.h"

namespace hv {

struct URLRequest {
  std::string url;
  std::string method = "GET";
  std::map<std::string, std::string> headers;

  URLRequest() = default;
  explicit URLRequest(std::string u) : url(std::move(u)) {}
  // The parsed URL; nullopt when the text does not parse.
  std::optional<Url> URL() const { return Url::parse(url); }
};

struct FrameInfo {
  bool isMainFrame = true;
  // The frame's current document URL ("" before its first load).
  std::string url;
  // The frame's name ("" for an unnamed frame).
  std::string name;
};

enum class NavigationType { LinkActivated, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

struct NavigationAction {
  URLRequest request;
  NavigationType navigationType = NavigationType::Other;
  // The frame that will show the page; nullopt for a new window.
  std::optional<FrameInfo> targetFrame;
  // The frame whose document started the navigation.
  FrameInfo sourceFrame;
  uint64_t modifierFlags = 0;
  // Left button 0, middle 1 (a navigation without a click: -1).
  int buttonNumber = -1;
  // The name of the window a new-window action asks for ("" when none).
  std::string targetFrameName;
  // The names of the features a new-window action gave ("x", "width", ...).
  std::vector<std::string> windowFeatures;
  // The engine cannot tell yet whether `targetFrame` is the main frame or a sub-frame (it
  // knows once the load starts). A client that refuses the load only in the main frame
  // answers AllowUnlessMainFrame, and is asked again, with the main frame known, when the
  // load turns out to be the main frame's.
  bool targetFrameUncertain = false;
};

// AllowUnlessMainFrame: see NavigationAction::targetFrameUncertain; an engine that does not
// ask with an uncertain frame treats it as Cancel.
enum class NavigationActionPolicy { Cancel, Allow, Download, AllowUnlessMainFrame };
enum class NavigationResponsePolicy { Cancel, Allow, Download };

struct NavigationResponse {
  std::string url;
  int statusCode = 0;
  std::string mimeType;
  bool isForMainFrame = true;
  bool canShowMIMEType = true;
  // The server asked for the body to be saved, not shown (Content-Disposition: attachment).
  bool isAttachment = false;
  // Whether the view may show it as a page; anything else is a download decision.
  bool showsAsPage() const { return canShowMIMEType && !isAttachment; }
};

// A download the engine itself started (a link with a download attribute, a response
// turned into a download): its client decides where it goes, or refuses it.
struct DownloadRequest {
  std::string url;
  // The name the page or the server suggests; may carry path parts.
  std::string suggestedFilename;
};

// One navigation, from its provisional start to its finish or failure.
struct Navigation {
  uint64_t id = 0;
  std::string url;
};

// Error domains and codes the engines report.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
namespace URLErrorCode {
inline constexpr long Cancelled = -999;
inline constexpr long TimedOut = -1001;
inline constexpr long CannotFindHost = -1003;
inline constexpr long CannotConnectToHost = -1004;
inline constexpr long NetworkConnectionLost = -1005;
inline constexpr long NotConnectedToInternet = -1009;
inline constexpr long SecureConnectionFailed = -1200;
inline constexpr long ServerCertificateUntrusted = -1202;
inline constexpr long Unknown = -1;
}  // namespace URLErrorCode
namespace WebKitErrorCode {
inline constexpr long CannotShowMIMEType = 100;
inline constexpr long CannotShowURL = 101;
inline constexpr long FrameLoadInterruptedByPolicyChange = 102;
inline constexpr long PlugInWillHandleLoad = 204;
}  // namespace WebKitErrorCode

struct WebError {
  Error error;
  std::string failingURL;
};

inline constexpr const char* kAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

struct AuthenticationChallenge {
  std::string authenticationMethod = kAuthenticationMethodServerTrust;
  ServerTrust serverTrust;
};

enum class AuthChallengeDisposition {
  UseCredential,
  PerformDefaultHandling,
  CancelAuthenticationChallenge,
  RejectProtectionSpace
};

// What a right click was on: the frame, and the link, image or media under the pointer.
struct ContextMenuElement {
  FrameInfo frame;
  std::string linkURL;
  std::string imageURL;
  std::string mediaURL;
  bool isEditable = false;
};

enum class MediaCaptureType { Camera, Microphone, CameraAndMicrophone };
enum class PermissionDecision { Prompt, Grant, Deny };

struct ScriptMessage {
  std::string name;
  Value body;
  FrameInfo frameInfo;
};

enum class UserScriptInjectionTime { AtDocumentStart, AtDocumentEnd };

struct UserScript {
  std::string source;
  UserScriptInjectionTime injectionTime = UserScriptInjectionTime::AtDocumentEnd;
  bool forMainFrameOnly = false;
  // The script world it runs in: empty for the page's own; a named world shares the page's
  // documents but none of the globals of the page's scripts, which cannot reach it.
  std::string contentWorld{};
};

}  // namespace hv
