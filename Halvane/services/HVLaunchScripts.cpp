/*
 * Runs a script from the configuration folder with bash, after checking the file's type, owner and
 * permissions, and passes the language and application version as arguments, with a timeout and a
 * 1 MiB output cap. On failure stderr is used, falling back to stdout; on success stdout is used.
 * A failure, or any success output of 2 or more characters, goes to `processScriptError`. There
 * the message is parsed as JSON whole or from its "errorjson" part, an error code is cut out, and
 * placeholders are filled in. `reportIfNeeded` then sends the result to the service client when an
 * error URL is set. The outcome is returned as a bool, with the code in `errorCode` on failure.
 */
#include "services/HVLaunchScripts.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "core/HVChildProcesses.h"
#include "core/HVServiceInterface.h"
#include "core/MLog.h"
#include "hv/command_runner.h"
#include "hv/strings.h"
#include "hv/value.h"

namespace HVLaunchScripts {
namespace {

constexpr std::string_view kErrorJSONMarker = "{\"errorjson\":";

// Every trailing CR and LF is removed, so "ok\r\n\n" gives "ok".
std::string withoutFinalNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string newUUID() {
  // 32 uppercase hex digits from `random_device` in 8-4-4-4-12 groups. Digit 12 is 4 and digit 16
  // is 8 to B, the shape of a random UUID.
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string uuid;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    int n = nibble(device);
    if (i == 12) n = 4;
    if (i == 16) n = 8 + (n & 3);
    uuid += "0123456789ABCDEF"[n];
  }
  return uuid;
}

// The text after `{"errorjson":` up to its next occurrence, put back behind the marker;
// what came before the marker goes under "others" in the first element.
std::optional<hv::Value> rebuildErrorJSON(const std::string& message, std::string& textToPost) {
  size_t first = message.find(kErrorJSONMarker);
  if (first == std::string::npos) return std::nullopt;
  size_t bodyStart = first + kErrorJSONMarker.size();
  // The body ends at the next marker or at the end, so a message holding two error objects keeps
  // only the first.
  size_t second = message.find(kErrorJSONMarker, bodyStart);
  std::string rebuilt = std::string(kErrorJSONMarker) +
                        message.substr(bodyStart, second == std::string::npos ? std::string::npos : second - bodyStart);
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(withoutFinalNewline(rebuilt));
  if (!parsed.ok()) {
    HVLOG_INFO("error JSON does not parse after rebuilding: {}", parsed.error().description);
    return std::nullopt;
  }
  hv::Value* list = parsed->asDictionary() ? parsed->asDictionary()->find("errorjson") : nullptr;
  hv::Array* elements = list ? list->asArray() : nullptr;
  // The result needs an object whose "errorjson" is a non-empty array with an object first.
  if (!elements || elements->empty() || !(*elements)[0].asDictionary()) return std::nullopt;
  (*elements)[0].asDictionary()->set("others", hv::Value(message.substr(0, first)));
  hv::Dictionary object;
  object.set("errorjson", hv::Value(*elements));
  // The text to post becomes the rebuilt object's JSON, not the raw message.
  textToPost = hv::Value(object).toJSON();
  return hv::Value(object);
}

// Placeholders are replaced in this order; %VERSION% becomes empty unless the caller found a
// version.
std::string fill(std::string text, const std::string& version, const HVScriptContext& context) {
  text = hv::replacingOccurrences(text, "%ENV%", context.environment);
  text = hv::replacingOccurrences(text, "%VIRTUALMACHINE%", context.allowVirtualMachine ? "Yes" : "No");
  text = hv::replacingOccurrences(text, "%VERSION%", version);
  text = hv::replacingOccurrences(text, "%HANDSHAKETIME%", context.handshakeTime);
  return text;
}

void reportIfNeeded(const ProcessedError& processed, const HVScriptContext& context) {
  // Nothing is reported unless the message parsed and the text is at least 2 characters long.
  if (!processed.parsed || processed.textToPost.size() < 2) return;
  HVLOG_INFO("toPost ({} bytes)", processed.textToPost.size());
  // Without an error URL, the size is logged but nothing is sent.
  if (!context.cepErrorURL || context.cepErrorURL->empty()) return;
  HVServiceInterface& client = context.serviceClient ? *context.serviceClient : HVServiceInterface::sharedInstance();
  client.setCEPErrorURL(*context.cepErrorURL);
  // Each report gets a new UUID.
  client.reportCEPError(processed.textToPost, context.appName, newUUID(), context.language, "2", context.resultId);
}

}  // namespace

bool isSafeScript(const std::string& path, std::string& why) {
  struct stat info {};
  // `lstat` does not follow links, so a symlink fails as "not a regular file".
  if (::lstat(path.c_str(), &info) != 0) {
    why = "missing";
    return false;
  }
  if (!S_ISREG(info.st_mode))
    why = "not a regular file";
  else if (info.st_uid != ::getuid() && info.st_uid != 0)
    why = "owned by another user";
  else if (info.st_mode & (S_IWGRP | S_IWOTH))
    why = "writable by group or others";
  else
    return true;
  return false;
}

std::optional<std::string> cutErrorCode(const std::string& message, bool jsonForm) {
  // The search runs on a lowered copy and the code is cut from the original. For example,
  // '"errorcode":"E12","errormsg"' gives '"E12",', then '"E12"' after the comma cut, then E12 with
  // the quotes removed.
  const std::string lower = hv::lowered(message);
  const std::string start = jsonForm ? "errorcode\":" : "errorcode:";
  // In plain form the code runs up to the next '-', so "ErrorCode:42-bad" gives "42".
  const std::string end = jsonForm ? "\"errormsg\"" : "-";
  size_t from = lower.find(start);
  if (from == std::string::npos) return std::nullopt;
  from += start.size();
  size_t to = lower.find(end, from);
  if (to == std::string::npos) return std::nullopt;
  std::string code = message.substr(from, to - from);
  code = code.substr(0, code.find(','));
  std::erase(code, '"');
  return code;
}

ProcessedError processScriptError(const std::string& message, bool failed, const HVScriptContext& context) {
  ProcessedError processed;
  std::optional<hv::Value> json;
  if (!message.empty()) {
    // The whole message is tried as JSON first; if that fails, the error part is rebuilt.
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(message);
    if (parsed.ok()) {
      json = *parsed;
      processed.textToPost = message;
    } else {
      json = rebuildErrorJSON(message, processed.textToPost);
    }
  }
  processed.parsed = json.has_value();
  std::string version;
  if (failed) {
    if (!json) {
      processed.errorCode = cutErrorCode(message, false).value_or("");
    } else {
      const hv::Value& appVersion = (*json)["errorjson"][0]["appdetails"]["version"];
      // The installed version is used only when the reported version string has at least 2
      // characters and a callback is given.
      if (appVersion.asString() && appVersion.asString()->size() >= 2 && context.installedVersion)
        version = context.installedVersion();
      processed.errorCode = cutErrorCode(message, true).value_or("");
    }
    HVLOG_INFO("Failed to run script (code \"{}\")", processed.errorCode);
  }
  // When nothing parsed, the raw message is filled in and kept as the text.
  processed.textToPost = fill(processed.textToPost.empty() ? message : processed.textToPost, version, context);
  HVLOG_VERBOSE("JSON to post - ({} bytes)", processed.textToPost.size());
  return processed;
}

bool launchScript(const HVScriptContext& context, const std::string& scriptName, std::string& errorCode,
                  bool isReadiness) {
  (void)isReadiness;  // carried for the report only; it changes nothing
  errorCode.clear();
  // The folder is joined with no separator added, so it must end with one.
  const std::string path = context.configurationFolder + scriptName;
  HVLOG_INFO("script to run {}", path);
  std::string why;
  if (!isSafeScript(path, why)) {
    HVLOG_ERROR("script {} not run: {}", path, why);
    return false;
  }
  hv::Command command("/bin/bash", {path, context.language, context.applicationVersion});
  // The command has the context's timeout and a 1 MiB cap on its output.
  command.timeout = context.timeout;
  command.maxOutputBytes = 1024 * 1024;
  HVLOG_INFO("script to execute  bash {} {} {}", path, context.language, context.applicationVersion);
  hv::Result<hv::CommandResult> result = HVChildProcesses::runServingTheLoop(command);
  // If the command cannot run at all, the result is false with `errorCode` left empty.
  if (!result.ok()) {
    HVLOG_ERROR("LaunchScript Exception {}", result.error().description);
    return false;
  }
  const bool failed = !result->succeeded();
  std::string message = withoutFinalNewline(result->standardOutput);
  if (failed) {
    // On failure stderr wins over stdout; if both are empty, a fixed message names a timeout or a
    // non-zero exit.
    std::string errorText = withoutFinalNewline(result->standardError);
    if (!errorText.empty())
      message = errorText;
    else if (message.empty())
      message = result->timedOut ? "The command timed out." : "The command exited with a non-zero status.";
  }
  // A success with output under 2 characters, such as "" or "0", returns at once and reports
  // nothing.
  if (!failed && message.size() < 2) return true;
  ProcessedError processed = processScriptError(message, failed, context);
  reportIfNeeded(processed, context);
  if (failed) errorCode = processed.errorCode;
  return !failed;
}

}  // namespace HVLaunchScripts
