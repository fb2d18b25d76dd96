// Loaded by WebKit into each web process: puts the program's exact user agent on every
// request the page sends (the engine itself only holds an encoded form of it), and, for a
// view that filters resources, asks the view before each request is sent.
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
    pending->allow = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(parameters);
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

// True when the view allows the request; the page waits (bounded) for the answer.
bool viewAllows(WebKitWebPage* page, WebKitURIRequest* request) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || isLocalData(uri)) return true;
  auto* pending = new PendingAnswer;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(hv::gtk::kResourceRequestMessage, g_variant_new_string(uri)), nullptr, onAnswer,
      pending);
  const gint64 deadline = g_get_monotonic_time() + hv::gtk::kResourceAnswerTimeoutMicroseconds;
  GMainContext* context = g_main_context_default();
  while (!pending->done && g_get_monotonic_time() < deadline)
    if (!g_main_context_iteration(context, FALSE)) g_usleep(500);
  const bool allow = pending->done && pending->allow;
  pending->release();
  return allow;
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* agent = soup_message_headers_get_one(headers, "User-Agent")) {
      std::string decoded = hv::gtk::decodeUserAgent(agent);
      if (decoded != agent) soup_message_headers_replace(headers, "User-Agent", decoded.c_str());
    }
  }
  if (!g_object_get_data(G_OBJECT(page), kFilterKey)) return FALSE;
  return viewAllows(page, request) ? FALSE : TRUE;  // TRUE: the request is not sent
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
}
