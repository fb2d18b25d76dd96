// The external application's shell scripts (pre-launch, post-launch, readiness): run with
// the session language and the application version as arguments, and the error JSON they
// print turned into a report for the provider's error service.
#pragma once

#include <functional>
#include <optional>
#include <string>

class HVServiceInterface;

// What a script run needs from the launch and the settings.
struct HVScriptContext {
  std::string configurationFolder;  // the script name is appended directly
  std::string language;
  std::string applicationVersion;
  std::string environment;
  bool allowVirtualMachine = false;
  std::string handshakeTime;  // empty before the application greeted
  std::string appName;        // the name the page gave to the launch
  std::string resultId;
  std::optional<std::string> cepErrorURL;
  HVServiceInterface* serviceClient = nullptr;  // the shared client when null
  double timeout = 300;
  // The installed version of the application, asked only when the error JSON names one.
  std::function<std::string()> installedVersion;
};

namespace HVLaunchScripts {

// Scripts run only when they are regular files owned by the user or root and not
// writable by group or others; `why` says what is wrong otherwise.
bool isSafeScript(const std::string& path, std::string& why);

// False when the script failed (non-zero exit, refused, could not start); `errorCode` then
// holds the code cut from its error text (empty when none). Output of a succeeding script
// that is an error JSON is reported too.
bool launchScript(const HVScriptContext& context, const std::string& scriptName, std::string& errorCode,
                  bool isReadiness);

// The code between "ErrorCode:" and "-" (plain text) or between `ErrorCode":` and
// `"ERRORMSG"` (JSON), cut at its first comma, double quotes removed.
std::optional<std::string> cutErrorCode(const std::string& message, bool jsonForm);

struct ProcessedError {
  std::string textToPost;  // placeholders filled
  bool parsed = false;     // the text to post is JSON
  std::string errorCode;
};
// Parses a script's message (rebuilding `{"errorjson":` after leading log lines) and fills
// the placeholders; the code is cut only when the script failed.
ProcessedError processScriptError(const std::string& message, bool failed, const HVScriptContext& context);

}  // namespace HVLaunchScripts
