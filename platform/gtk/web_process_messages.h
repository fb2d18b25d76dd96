// The messages between a web view and the program's extension in its web process: a view
// that filters resources tells its page so, and the page then asks the view, with the
// request's URL, before it sends each request (the answer is a boolean: send it or not).
// Every page also asks before it sends its main frame's document request, since only the
// main frame's loads are refused by the view (the engine's policy does not name the frame);
// that question carries (URL, method).
#pragma once

namespace hv::gtk {

inline constexpr const char* kFilterResourcesMessage = "hv-filter-resources";
inline constexpr const char* kResourceRequestMessage = "hv-resource-request";
inline constexpr const char* kMainFrameRequestMessage = "hv-main-frame-request";
// What the page's scripts write to the console (and errors they do not catch), sent to the
// view as (level, text, source URL, line).
inline constexpr const char* kConsoleMessage = "hv-console-message";
enum ConsoleLevel : unsigned { kConsoleLog, kConsoleInfo, kConsoleWarning, kConsoleError, kConsoleDebug };
// Where a refused main-frame document request is sent instead: a scheme nothing serves, so
// the load fails before it commits and the page that was shown stays. (A request the
// extension drops instead ends in an empty document that replaces the page.)
inline constexpr const char* kRefusedMainFrameURI = "hv-refused:";
// How long a page waits for the answer; without one the request is not sent.
inline constexpr long kResourceAnswerTimeoutMicroseconds = 30L * 1000 * 1000;

// A prompt from a sub-frame reaches the view as this marker, the frame's URL, kFrameEnd and
// the page's own text; a prompt without it comes from the main frame.
inline constexpr const char* kSubframePromptMarker = "\x01hv-frame\x01";
inline constexpr char kFrameEnd = '\x01';

}  // namespace hv::gtk
