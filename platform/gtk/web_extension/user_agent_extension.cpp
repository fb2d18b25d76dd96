// Loaded by WebKit into each web process: puts the program's exact user agent on every
// request the page sends (the engine itself only holds an encoded form of it); for a view
// that filters resources, asks the view before each request is sent; asks the view before
// the main frame's document request is sent; and marks prompts from sub-frames with the
// frame's URL. The engine's own callbacks do not tell frames apart: this process does.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "../user_agent_codec.h"
#include "../web_process_messages.h"

namespace {

constexpr const char* kFilterKey = "hv-filter-resources";

// The view's answer; shared with the reply callback, which may come after the wait ended.
struct PendingAnswer {
  int references = 2;
  bool done = false;
  bool allow = false;
  void release() {
    if (--references == 0) delete this;
  }
};

void onAnswer(GObject* page, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  if (reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    pending->allow =
        parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(parameters);
    g_object_unref(reply);
  }
  pending->done = true;
  pending->release();
}

// Requests that carry nothing from the network are not asked about.
bool isLocalData(const char* uri) {
  for (const char* scheme : {"data:", "blob:", "about:"})
    if (g_ascii_strncasecmp(uri, scheme, std::strlen(scheme)) == 0) return true;
  return false;
}

// True when the view allows the request; the page waits (bounded) for the answer. The main
// frame's question carries the request's method too.
bool viewAllows(WebKitWebPage* page, const char* question, const char* uri, const char* method = nullptr) {
  if (!uri || isLocalData(uri)) return true;
  auto* pending = new PendingAnswer;
  GVariant* parameters = method ? g_variant_new("(ss)", uri, method) : g_variant_new_string(uri);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(question, parameters), nullptr, onAnswer, pending);
  const gint64 deadline = g_get_monotonic_time() + hv::gtk::kResourceAnswerTimeoutMicroseconds;
  GMainContext* context = g_main_context_default();
  while (!pending->done && g_get_monotonic_time() < deadline)
    if (!g_main_context_iteration(context, FALSE)) g_usleep(500);
  const bool allow = pending->done && pending->allow;
  pending->release();
  return allow;
}

// The page's URI follows its main frame's load from the moment it starts, before its
// request is sent (and before a redirect's): a request for that URI, or one that a
// response for it redirects, is the main frame's document request.
bool isMainFrameRequest(WebKitWebPage* page, const char* uri, WebKitURIResponse* redirectedResponse) {
  const char* pageURI = webkit_web_page_get_uri(page);
  if (!pageURI || !uri) return false;
  if (g_strcmp0(uri, pageURI) == 0) return true;
  return redirectedResponse && g_strcmp0(webkit_uri_response_get_uri(redirectedResponse), pageURI) == 0;
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirectedResponse,
                       gpointer) {
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* agent = soup_message_headers_get_one(headers, "User-Agent")) {
      std::string decoded = hv::gtk::decodeUserAgent(agent);
      if (decoded != agent) soup_message_headers_replace(headers, "User-Agent", decoded.c_str());
    }
  }
  const char* uri = webkit_uri_request_get_uri(request);
  const char* method = webkit_uri_request_get_http_method(request);
  if (isMainFrameRequest(page, uri, redirectedResponse) &&
      !viewAllows(page, hv::gtk::kMainFrameRequestMessage, uri, method ? method : "GET")) {
    // Not dropped (TRUE): the engine would show an empty document in place of the page.
    webkit_uri_request_set_uri(request, hv::gtk::kRefusedMainFrameURI);
    return FALSE;
  }
  // TRUE: the request is not sent.
  if (!g_object_get_data(G_OBJECT(page), kFilterKey)) return FALSE;
  return viewAllows(page, hv::gtk::kResourceRequestMessage, uri) ? FALSE : TRUE;
}

// A sub-frame's prompt carries the frame's URL at the time of the call. The page cannot
// take the wrapper away (the property is fixed) nor reach the original prompt through it.
std::string subframePromptScript() {
  const std::string marker = hv::gtk::kSubframePromptMarker;
  std::string literal = "'";
  for (char c : marker + "'+l.href+'" + std::string(1, hv::gtk::kFrameEnd)) {
    if (c == '\x01')
      literal += "\\u0001";
    else
      literal += c;
  }
  literal += "'";
  return "(function(){var p=window.prompt,l=window.location,w=window;"
         "Object.defineProperty(w,'prompt',{value:function(m,d){return p.call(w," +
         literal +
         "+(m===undefined?'':String(m)),d===undefined?'':String(d));},writable:false,configurable:false,"
         "enumerable:true});})();";
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  static const std::string script = subframePromptScript();
  if (JSCValue* result = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size())))
    g_object_unref(result);
  g_object_unref(context);
}

gboolean onViewMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), hv::gtk::kFilterResourcesMessage) != 0) return FALSE;
  g_object_set_data(G_OBJECT(page), kFilterKey, GINT_TO_POINTER(1));
  return TRUE;
}

// The view keeps the page's console errors (the page-error alert); nothing waits for an answer.
void onConsoleMessage(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  hv::gtk::ConsoleLevel level = hv::gtk::kConsoleLog;
  switch (webkit_console_message_get_level(message)) {
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_INFO: level = hv::gtk::kConsoleInfo; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_WARNING: level = hv::gtk::kConsoleWarning; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR: level = hv::gtk::kConsoleError; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_DEBUG: level = hv::gtk::kConsoleDebug; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_LOG: break;
  }
  GVariant* parameters = g_variant_new("(ussu)", static_cast<guint32>(level), text ? text : "", source ? source : "",
                                       webkit_console_message_get_line(message));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(hv::gtk::kConsoleMessage, parameters), nullptr,
                                       nullptr, nullptr);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(onViewMessage), nullptr);
  g_signal_connect(page, "console-message-sent", G_CALLBACK(onConsoleMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
