// Loaded by WebKit into each web process: puts the program's exact user agent on every
// request the page sends (the engine itself only holds an encoded form of it).
#include <webkit2/webkit-web-extension.h>

#include "../user_agent_codec.h"

namespace {

gboolean onSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return FALSE;
  const char* agent = soup_message_headers_get_one(headers, "User-Agent");
  if (!agent) return FALSE;
  std::string decoded = hv::gtk::decodeUserAgent(agent);
  if (decoded != agent) soup_message_headers_replace(headers, "User-Agent", decoded.c_str());
  return FALSE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
