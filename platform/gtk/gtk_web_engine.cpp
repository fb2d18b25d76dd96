#include "gtk_web_engine.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boundary.h"
#include "display_loss.h"
#include "hv/gtk_desktop.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "print_panel.h"
#include "user_agent_codec.h"
#include "web_process_messages.h"

namespace hv::gtk {
namespace {

std::string text(const char* s) { return s ? s : ""; }

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer);

// The contexts: one that keeps its data, one that keeps nothing on disk. Both load the
// web process extension that puts the exact user agent on requests, and both hand every
// download they start to the client of the view it comes from.
WebKitWebContext* makeContext(bool ephemeral) {
  WebKitWebsiteDataManager* data = ephemeral ? webkit_website_data_manager_new_ephemeral() : nullptr;
  // A page stays in its web process: the view refuses a main-frame load only once it has
  // started (the engine's policy does not name the frame), and a load to another site would
  // first start a new web process for nothing, seconds on a busy machine.
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr));
  if (data) g_object_unref(data);
  webkit_web_context_set_web_extensions_directory(context, webExtensionDirectory().c_str());
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
  return context;
}

// The engine a view belongs to, kept on the view (WebKit may keep a view past its engine).
constexpr const char* kEngineOfView = "hv-web-engine";

// Whether the server asked for the body to be saved rather than shown.
bool isAttachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = equalsIgnoringCase(text(disposition), "attachment");
  g_free(disposition);
  return attachment;
}

WebKitWebContext* sharedContext(bool ephemeral) {
  static WebKitWebContext* persistent = nullptr;
  static WebKitWebContext* nonPersistent = nullptr;
  WebKitWebContext*& slot = ephemeral ? nonPersistent : persistent;
  if (!slot) slot = makeContext(ephemeral);
  return slot;
}

// The most of a console message's text (and of its source) a page hands on, in bytes.
constexpr size_t kMaxConsoleTextBytes = 1024;

Error errorFrom(const GError* error) {
  if (!error) return Error{kURLErrorDomain, URLErrorCode::Unknown, "unknown error"};
  std::string message = text(error->message);
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return Error{kURLErrorDomain, URLErrorCode::Cancelled, message};
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST: return Error{kURLErrorDomain, -1100, message};
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL: return Error{kURLErrorDomain, -1002, message};
      default: return Error{kURLErrorDomain, URLErrorCode::CannotConnectToHost, message};
    }
  }
  if (error->domain == WEBKIT_POLICY_ERROR) {
    switch (error->code) {
      case WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE:
        return Error{kWebKitErrorDomain, WebKitErrorCode::CannotShowMIMEType, message};
      case WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI:
        return Error{kWebKitErrorDomain, WebKitErrorCode::CannotShowURL, message};
      default: return Error{kWebKitErrorDomain, WebKitErrorCode::FrameLoadInterruptedByPolicyChange, message};
    }
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT)
    return Error{kURLErrorDomain, URLErrorCode::TimedOut, message};
  // A load cancelled in the network layer (a newer load of the view, say): no failure.
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    return Error{kURLErrorDomain, URLErrorCode::Cancelled, message};
  if (error->domain == G_RESOLVER_ERROR) return Error{kURLErrorDomain, URLErrorCode::CannotFindHost, message};
  if (error->domain == G_TLS_ERROR) return Error{kURLErrorDomain, URLErrorCode::SecureConnectionFailed, message};
  return Error{kURLErrorDomain, URLErrorCode::Unknown, message};
}

NavigationType navigationTypeOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::LinkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::FormResubmitted;
    default: return NavigationType::Other;
  }
}

URLRequest requestOf(WebKitURIRequest* request) {
  URLRequest out(text(webkit_uri_request_get_uri(request)));
  if (const char* method = webkit_uri_request_get_http_method(request)) out.method = method;
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.headers[name] = value;
  }
  return out;
}

std::vector<std::vector<uint8_t>> chainOf(GTlsCertificate* certificate) {
  std::vector<std::vector<uint8_t>> chain;
  for (GTlsCertificate* c = certificate; c && chain.size() < 16; c = g_tls_certificate_get_issuer(c)) {
    GByteArray* der = nullptr;
    g_object_get(c, "certificate", &der, nullptr);
    if (!der) break;
    chain.emplace_back(der->data, der->data + der->len);
    g_byte_array_unref(der);
  }
  return chain;
}

Result<Value> valueOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return Value();
  char* json = jsc_value_to_json(value, 0);
  if (!json) return Value();
  auto parsed = Value::fromJSON(json);
  g_free(json);
  if (!parsed.ok()) return Value();
  return parsed;
}

// A decision WebKit waits for. One that is dropped unanswered is refused, so a lost
// completion never lets a navigation through.
class PendingDecision {
 public:
  explicit PendingDecision(WebKitPolicyDecision* decision)
      : decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))) {}
  ~PendingDecision() {
    if (!decided_) webkit_policy_decision_ignore(decision_);
    g_object_unref(decision_);
  }
  void use() { decide(true); }
  void ignore() { decide(false); }
  void download() {
    if (decided_) return;
    decided_ = true;
    webkit_policy_decision_download(decision_);
  }

 private:
  void decide(bool use) {
    if (decided_) return;
    decided_ = true;
    if (use)
      webkit_policy_decision_use(decision_);
    else
      webkit_policy_decision_ignore(decision_);
  }
  WebKitPolicyDecision* decision_;
  bool decided_ = false;
};

// A page dialog waiting for its answer. WebKit lets go of the view's current dialog right
// after the dialog's signal, so nothing may end the dialog during that signal: neither its
// answer nor its view going (a window closed while a panel waits, the run ending inside a
// prompt command). The signal only keeps the dialog, and the client is asked from the loop.
// The answer, or dropping it unanswered (a confirm as refused, a prompt as null), closes the
// dialog and lets it go, once; closing one that WebKit closed with its view does nothing.
class PendingDialog {
 public:
  explicit PendingDialog(WebKitScriptDialog* dialog) : dialog_(webkit_script_dialog_ref(dialog)) {}
  ~PendingDialog() { finish(); }
  PendingDialog(const PendingDialog&) = delete;
  PendingDialog& operator=(const PendingDialog&) = delete;
  // Sets the answer and closes the dialog (the first answer counts).
  void answer(const std::function<void(WebKitScriptDialog*)>& set) {
    if (!dialog_) return;
    set(dialog_);
    release();
  }
  bool isOpen() const { return dialog_ != nullptr; }
  // Closes a dialog that got no answer.
  void finish() {
    if (!dialog_) return;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog_);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog_, FALSE);
    release();
  }

 private:
  void release() {
    WebKitScriptDialog* dialog = std::exchange(dialog_, nullptr);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }
  WebKitScriptDialog* dialog_;
};

class WebKitEngine final : public WebEngine {
 public:
  WebKitEngine(WebEngineClient& client, const WebEngineSettings& settings)
      : client_(client),
        filtersResources_(settings.filtersResources),
        loadTimeout_(settings.loadTimeoutSeconds),
        loadStartLeast_(settings.loadStartLeastSeconds) {
    content_ = webkit_user_content_manager_new();
    settings_ = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings_,
                                                                  settings.javaScriptCanOpenWindowsAutomatically);
    webkit_settings_set_media_playback_requires_user_gesture(settings_, settings.mediaPlaybackRequiresUserAction);
    webkit_settings_set_enable_developer_extras(settings_, FALSE);
    webkit_settings_set_enable_media_stream(settings_, TRUE);
    if (!settings.composited)
      webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* widget;
    if (auto* related = dynamic_cast<WebKitEngine*>(settings.relatedEngine)) {
      widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view_, "settings", settings_,
                                       "user-content-manager", content_, nullptr));
    } else {
      widget =
          GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedContext(settings.nonPersistentDataStore),
                                  "settings", settings_, "user-content-manager", content_, nullptr));
    }
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
    g_object_set_data(G_OBJECT(view_), kEngineOfView, this);
    connectSignals();
    setUserAgent(settings.userAgent);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
    if (filtersResources_) askPageToFilterResources();
  }

  ~WebKitEngine() override {
    // Dialogs still waiting end with their view, not after it.
    for (const std::weak_ptr<PendingDialog>& waiting : dialogs_)
      if (auto dialog = waiting.lock()) dialog->finish();
    if (GtkWidget* panel = std::exchange(printPanel_, nullptr); panel && !displayLost()) gtk_widget_destroy(panel);
    *alive_ = false;
    if (loadTimer_) loadTimer_->invalidate();
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_set_data(G_OBJECT(view_), kEngineOfView, nullptr);
    webkit_web_view_stop_loading(view_);
    // Taken out of its window, the view would call on the display: not once it has gone.
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)); parent && !displayLost())
      gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
    // Views handed to WebKit for window.open carry an extra reference of WebKit's.
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(settings_);
  }

  GtkWidget* widget() { return GTK_WIDGET(view_); }

  // Once the suggested name is known the view's client decides where the download goes;
  // a download of no view of ours, or one the client refuses, is cancelled before anything
  // is written (the engine's own choice, the desktop's download folder, never applies).
  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedFilename, gpointer) {
    const std::string url = text(webkit_uri_request_get_uri(webkit_download_get_request(download)));
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* self = view ? static_cast<WebKitEngine*>(g_object_get_data(G_OBJECT(view), kEngineOfView)) : nullptr;
    std::optional<std::string> destination;
    if (self)
      guarded("download destination", [&] {
        destination = self->client_.engineDownloadDestination(DownloadRequest{url, text(suggestedFilename)});
      });
    gchar* uri = destination ? g_filename_to_uri(destination->c_str(), nullptr, nullptr) : nullptr;
    if (!uri) {
      SystemLog::log("Download cancelled: {}", url);
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  void loadRequest(const URLRequest& request) override {
    ++loadsAsked_;
    cancelledLoadsAgain_ = 0;
    lastLoad_ = [this, request] { loadRequest(request); };
    lastLoadURL_ = request.url;
    lastLoadSettled_ = false;
    lastLoadTakenUp_ = false;
    lastLoadReached_.clear();
    WebKitURIRequest* r = webkit_uri_request_new(request.url.c_str());
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(r))
      for (const auto& [name, value] : request.headers)
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    webkit_web_view_load_request(view_, r);
    g_object_unref(r);
    lastLoadEngineURL_ = url();
    awaitLoadStart(request.url);
  }
  void loadHTMLString(const std::string& html, const std::string& baseURL) override {
    ++loadsAsked_;
    lastLoad_ = [this, html, baseURL] { loadHTMLString(html, baseURL); };
    lastLoadURL_ = baseURL.empty() ? "about:blank" : baseURL;
    lastLoadSettled_ = false;
    lastLoadTakenUp_ = false;
    lastLoadReached_.clear();
    webkit_web_view_load_html(view_, html.c_str(), baseURL.empty() ? nullptr : baseURL.c_str());
    lastLoadEngineURL_ = url();
    awaitLoadStart(baseURL.empty() ? "about:blank" : baseURL);
  }
  void reload() override {
    remade_.reset();
    // A load asked for that never showed (its web process ended first, maybe before it even
    // started) is made again, where a redirect took it if it got that far: the engine's own
    // reload would load the page shown before it, or nothing when none was.
    if (lastLoad_ && !lastLoadSettled_) {
      if (!lastLoadReached_.empty() && lastLoadReached_ != lastLoadURL_)
        return loadRequest(URLRequest(lastLoadReached_));
      const std::function<void()> again = lastLoad_;
      return again();
    }
    // The page's own navigation cut short before it committed: its address, unless it was
    // refused (asked again, it would be refused again) or sent a body (a form's answers, which
    // a load of the address would lose): then the page shown before it. Made again and ending
    // without a page (refused on a redirect, a download), the page shown before it too.
    if (!committed_ && !loadEnded_ && !loadRefused_ && loadRepeatable_ && !loadURL_.empty()) {
      loadRequest(URLRequest(loadURL_));
      remade_ = RemadeLoad{loadsAsked_, std::nullopt};
      return;
    }
    ++loadsAsked_;
    webkit_web_view_reload(view_);
    if (!url().empty()) awaitLoadStart(url());  // with no page there is nothing to reload
  }
  void stopLoading() override {
    ++loadsAsked_;
    webkit_web_view_stop_loading(view_);
  }
  void goBack() override {
    ++loadsAsked_;
    webkit_web_view_go_back(view_);
  }
  void goForward() override {
    ++loadsAsked_;
    webkit_web_view_go_forward(view_);
  }
  bool canGoBack() const override { return webkit_web_view_can_go_back(view_); }
  bool canGoForward() const override { return webkit_web_view_can_go_forward(view_); }
  std::string url() const override { return text(webkit_web_view_get_uri(view_)); }
  std::string title() const override { return text(webkit_web_view_get_title(view_)); }
  bool isLoading() const override { return webkit_web_view_is_loading(view_); }
  double estimatedProgress() const override { return webkit_web_view_get_estimated_load_progress(view_); }

  void evaluateJavaScript(const std::string& script, std::function<void(Result<Value>)> completion) override {
    evaluate(script, nullptr, std::move(completion));
  }
  void evaluateJavaScriptInWorld(const std::string& script, const std::string& world,
                                 std::function<void(Result<Value>)> completion) override {
    evaluate(script, world.empty() ? nullptr : world.c_str(), std::move(completion));
  }

  // In the page's world (null) or a named one.
  void evaluate(const std::string& script, const char* world, std::function<void(Result<Value>)> completion) {
    if (!completion) {
      // Nobody waits for the result (the page's clock, ten times a second): the engine
      // then sends nothing back and nothing is converted.
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), world, nullptr,
                                          nullptr, nullptr, nullptr);
      return;
    }
    auto* call = new std::function<void(Result<Value>)>(std::move(completion));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<Value>)>> done(
              static_cast<std::function<void(Result<Value>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          Result<Value> answer = Value();
          if (error) {
            answer = Error{"WKErrorDomain", 4, text(error->message)};
            g_error_free(error);
          } else {
            answer = valueOf(value);
          }
          if (value) g_object_unref(value);
          if (*done) guarded("script completion", [&] { (*done)(std::move(answer)); });
        },
        call);
  }

  void setUserAgent(const std::string& agent) override {
    userAgent_ = agent;
    if (!agent.empty()) {
      std::string encoded = encodeUserAgent(agent);
      webkit_settings_set_user_agent(settings_, encoded.c_str());
      if (text(webkit_settings_get_user_agent(settings_)) != encoded)
        SystemLog::log("User agent refused by the engine: {}", agent);
    }
    installUserContent();
  }

  // The engine's print operation on the job's page set-up. Without a panel it prints to
  // GTK's file printer, which writes the PDF the caller sends on.
  void print(const WebPrintJob& job, std::function<void(Status)> done) override {
    WebKitPrintOperation* operation = webkit_print_operation_new(view_);
    GtkPageSetup* setup = gtk_page_setup_new();
    GtkPaperSize* paper =
        gtk_paper_size_new_custom("halvane", "Halvane", job.paperSize.width, job.paperSize.height, GTK_UNIT_POINTS);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_orientation(setup, job.orientation == PrintOrientation::Landscape
                                              ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                              : GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_top_margin(setup, job.topMargin, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, job.leftMargin, GTK_UNIT_POINTS);
    GtkPrintSettings* settings = gtk_print_settings_new();
    if (!job.showPrintPanel) {
      gchar* uri = g_filename_to_uri(job.outputPdfPath.c_str(), nullptr, nullptr);
      gtk_print_settings_set_printer(settings, "Print to File");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : "");
      g_free(uri);
    }
    webkit_print_operation_set_page_setup(operation, setup);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(setup);
    g_object_unref(settings);

    if (!job.showPrintPanel) {
      watchPrint(operation, std::move(done));
      webkit_print_operation_print(operation);
      return;
    }
    printWithPanel(operation, std::move(done));
  }

  void documentSource(std::function<void(std::optional<std::string>)> completion) override {
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view_);
    if (!resource) {
      RunLoop::main().post([completion = std::move(completion)] { completion(std::nullopt); });
      return;
    }
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(completion));
    webkit_web_resource_get_data(
        resource, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          gsize length = 0;
          guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
          std::optional<std::string> answer;
          if (bytes) answer = std::string(reinterpret_cast<const char*>(bytes), length);
          g_free(bytes);
          guarded("document source", [&] { (*done)(std::move(answer)); });
        },
        pending);
  }

  void setZoom(double factor) override { webkit_web_view_set_zoom_level(view_, factor); }
  void setContextMenuEnabled(bool enabled) override { contextMenu_ = enabled; }

  void setUserContent(const std::vector<UserScript>& scripts, const std::vector<std::string>& names) override {
    scripts_ = scripts;
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (std::find(names.begin(), names.end(), it->first) != names.end()) {
        ++it;
        continue;
      }
      webkit_user_content_manager_unregister_script_message_handler(content_, it->first.c_str());
      g_signal_handler_disconnect(content_, it->second);
      it = handlers_.erase(it);
    }
    for (const auto& name : names) {
      if (handlers_.count(name)) continue;
      std::string signal = "script-message-received::" + name;
      auto* context = new HandlerContext{this, name};
      handlers_[name] = g_signal_connect_data(
          content_, signal.c_str(), G_CALLBACK(onScriptMessage), context,
          +[](gpointer d, GClosure*) { delete static_cast<HandlerContext*>(d); }, GConnectFlags(0));
      webkit_user_content_manager_register_script_message_handler(content_, name.c_str());
    }
    installUserContent();
  }

 private:
  // The page sees the exact agent as navigator.userAgent, in every frame, before its scripts.
  void installUserContent() {
    webkit_user_content_manager_remove_all_scripts(content_);
    if (!userAgent_.empty()) {
      std::string agent = Value(userAgent_).toJSON();
      std::string script =
          "(function(){var ua=" + agent +
          ";var d=function(n,v){try{Object.defineProperty(Navigator.prototype,n,{get:function(){return "
          "v;},configurable:true});}catch(e){}};"
          "d('userAgent',ua);d('appVersion',ua.indexOf('Mozilla/')===0?ua.substring(8):ua);})();";
      addScript(UserScript{script, UserScriptInjectionTime::AtDocumentStart, false});
    }
    for (const auto& s : scripts_) addScript(s);
  }

  void addScript(const UserScript& s) {
    const WebKitUserContentInjectedFrames frames =
        s.forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    const WebKitUserScriptInjectionTime time = s.injectionTime == UserScriptInjectionTime::AtDocumentStart
                                                   ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                   : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
    WebKitUserScript* script = s.contentWorld.empty()
                                   ? webkit_user_script_new(s.source.c_str(), frames, time, nullptr, nullptr)
                                   : webkit_user_script_new_for_world(s.source.c_str(), frames, time,
                                                                      s.contentWorld.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  // A page that never finishes: stopped and reported as timed out, with its cause logged.
  void armLoadTimer() {
    if (loadTimer_) loadTimer_->invalidate();
    if (!(loadTimeout_ > 0)) return;
    auto alive = alive_;
    const double seconds = requestedURL_ ? std::max(loadTimeout_, loadStartLeast_) : loadTimeout_;
    loadTimer_ = RunLoop::main().scheduleTimer(seconds, false, [this, alive, seconds](Timer&) {
      if (!*alive) return;
      if (requestedURL_) return startTimedOut(seconds);
      if (failed_) return;
      std::string stalled = url();
      SystemLog::log("Page load timed out after {} s: {}", loadTimeout_, stalled);
      failed_ = true;
      bool provisional = !committed_;
      webkit_web_view_stop_loading(view_);
      client_.engineDidFail(Navigation{navigationId_, stalled},
                            WebError{Error{kURLErrorDomain, URLErrorCode::TimedOut, "The request timed out."}, stalled},
                            provisional);
    });
  }

  // A requested load is bounded before it starts too: a web process that never takes it up
  // (a busy machine) would otherwise leave the view blank with nothing told. The engine's
  // first word about it (its policy question, a load event) ends the wait.
  void awaitLoadStart(const std::string& requested) {
    requestedURL_ = requested;
    armLoadTimer();
  }
  void loadTookUp() {
    if (!requestedURL_) return;
    requestedURL_.reset();
    // A load that is on still has its own bound.
    if (!loadEnded_)
      armLoadTimer();
    else if (loadTimer_)
      loadTimer_->invalidate();
  }
  void startTimedOut(double seconds) {
    const std::string requested = *requestedURL_;
    requestedURL_.reset();
    SystemLog::log("Page load did not start within {} s: {}", seconds, requested);
    // Its web process does not answer: a new one takes the next load (the error page).
    webkit_web_view_terminate_web_process(view_);
    // Its own navigation: the client was never told of its start.
    client_.engineDidFail(Navigation{++navigationId_, requested},
                          WebError{Error{kURLErrorDomain, URLErrorCode::TimedOut, "The request timed out."}, requested},
                          true);
  }

  // The network layer's own cancellation of a load (the engine words its cancellations as
  // its own network error): for the current load, no newer load and no stop asked for it.
  static bool cancelledInNetworkLayer(const GError* error) {
    return error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED;
  }
  // Such a load never reached its page: it is loaded again, a few times at most; after
  // that it fails as a lost connection (the error page, with its Try Again).
  void loadAgainAfterCancellation(const std::string& failing, const GError* error) {
    if (cancelledLoadsAgain_ >= kCancelledLoadsAgain) {
      client_.engineDidFail(
          Navigation{navigationId_, failing},
          WebError{Error{kURLErrorDomain, URLErrorCode::NetworkConnectionLost, text(error->message)}, failing}, true);
      return;
    }
    ++cancelledLoadsAgain_;
    SystemLog::log("The load of {} was cancelled in the network layer: loading it again ({} of {})", failing,
                   cancelledLoadsAgain_, kCancelledLoadsAgain);
    loadAgainUnlessOvertaken(failing, navigationId_, loadsAsked_, errorFrom(error));
  }

  // Makes the load `navigation` of `url` again once the engine is done with its failure; never
  // over what came since the client's asks numbered `asked` (a load, a stop the client asked
  // for, another load's start): then it ended as a cancelled load.
  void loadAgainUnlessOvertaken(const std::string& url, uint64_t navigation, uint64_t asked, const Error& cancelled) {
    RunLoop::main().post([this, alive = alive_, url, navigation, asked, cancelled] {
      if (!*alive) return;
      if (navigationId_ != navigation || loadsAsked_ != asked)
        return client_.engineDidFail(Navigation{navigation, url}, WebError{cancelled, url}, true);
      webkit_web_view_load_uri(view_, url.c_str());
    });
  }

  // The page's navigation made again after its web process ended, to its start.
  struct RemadeLoad {
    uint64_t asked;                      // the client's asks when it was made
    std::optional<uint64_t> navigation;  // once it started
  };
  // The remade load ended without a page of its own and nothing came since: the page shown
  // before it comes back (the view would stay empty).
  void showPageBeforeRemadeLoad() {
    const std::optional<RemadeLoad> remade = std::exchange(remade_, std::nullopt);
    if (!remade || remade->navigation != navigationId_ || remade->asked != loadsAsked_ || committed_) return;
    WebKitBackForwardListItem* shown =
        webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
    if (!shown) return;
    SystemLog::log("The page's load made again ended without a page: showing {} again",
                   text(webkit_back_forward_list_item_get_uri(shown)));
    ++loadsAsked_;
    webkit_web_view_go_to_back_forward_list_item(view_, shown);
  }

  // A load that a newer one replaced before its end, kept until its end comes (bounded: a
  // replaced load may end without a word).
  struct ReplacedLoad {
    uint64_t id;
    std::string url;
    bool committed;
  };
  // The replaced load that a failure of `failing` ends, if it is not the current load's.
  std::optional<ReplacedLoad> takeReplacedLoad(const std::string& failing) {
    if (failing.empty() || failing == loadURL_) return std::nullopt;
    auto found =
        std::find_if(replaced_.rbegin(), replaced_.rend(), [&](const ReplacedLoad& r) { return r.url == failing; });
    if (found == replaced_.rend()) return std::nullopt;
    ReplacedLoad load = *found;
    replaced_.erase(std::next(found).base());
    return load;
  }

  // The engine's callbacks name no frame: they name the main frame, except where the web
  // process extension tells the frame (prompts, main-frame loads).
  FrameInfo mainFrame() const { return FrameInfo{true, url(), ""}; }

  // A prompt from a sub-frame arrives marked with the frame's URL (the extension's mark).
  static FrameInfo promptFrame(std::string& message, FrameInfo main) {
    const std::string_view marker = kSubframePromptMarker;
    if (message.compare(0, marker.size(), marker) != 0) return main;
    const size_t end = message.find(kFrameEnd, marker.size());
    if (end == std::string::npos) return main;
    FrameInfo frame{false, message.substr(marker.size(), end - marker.size()), ""};
    message.erase(0, end + 1);
    return frame;
  }

  // Loads the client allowed only outside the main frame, newest last (a bounded list: a
  // sub-frame's load never comes back to be forgotten).
  void rememberDecision(const NavigationAction& action, NavigationActionPolicy policy) {
    std::erase_if(subframeOnly_, [&](const NavigationAction& a) { return a.request.url == action.request.url; });
    // A new decision for a URL whose main-frame check is over starts afresh.
    if (mainFrameCheck_ && mainFrameCheck_->url == action.request.url && mainFrameCheck_->allowed)
      mainFrameCheck_.reset();
    if (policy != NavigationActionPolicy::AllowUnlessMainFrame) return;
    subframeOnly_.push_back(action);
    if (subframeOnly_.size() > 64) subframeOnly_.erase(subframeOnly_.begin());
  }

  // The main frame's load of `url` has begun (the view's load started or was redirected, or
  // the page asks before sending its request). When the client allowed that load only in a
  // sub-frame it is asked again, for the main frame; until it answers, the page's request
  // waits and the load's start is not told. True while that answer is awaited or refused.
  bool checkMainFrameLoad(const std::string& url) {
    if (mainFrameCheck_ && mainFrameCheck_->url == url) return mainFrameCheck_->allowed != true;
    auto found = std::find_if(subframeOnly_.begin(), subframeOnly_.end(),
                              [&](const NavigationAction& a) { return a.request.url == url; });
    if (found == subframeOnly_.end()) return false;
    NavigationAction action = *found;
    subframeOnly_.erase(found);
    action.targetFrame = FrameInfo{true, url, ""};
    action.targetFrameUncertain = false;
    if (mainFrameCheck_) mainFrameCheck_->answer(false);
    mainFrameCheck_ = std::make_unique<MainFrameCheck>();
    mainFrameCheck_->url = url;
    mainFrameCheck_->action = action;
    return true;
  }

  // Asks the client about the main frame's load once: when the page asks before sending its
  // request (answered at once, before the client goes on with a refusal), or, for a load
  // that sends none, when it commits.
  void askMainFrameCheck() {
    if (!mainFrameCheck_ || mainFrameCheck_->asked) return;
    mainFrameCheck_->asked = true;
    const NavigationAction action = mainFrameCheck_->action;
    client_.engineDecidePolicy(action, [this, alive = alive_, url = action.request.url, navigation = navigationId_,
                                        asked = loadsAsked_](NavigationActionPolicy p) {
      if (!*alive || !mainFrameCheck_ || mainFrameCheck_->url != url || mainFrameCheck_->allowed) return;
      const bool allow = p == NavigationActionPolicy::Allow;
      mainFrameCheck_->answer(allow);
      if (allow) {
        if (mainFrameCheck_->startHeld) client_.engineDidStartProvisional(Navigation{navigationId_, url});
        return;
      }
      // A load that began or was asked for while the client decided replaced the refused one:
      // stopping now would stop that load instead.
      if (navigationId_ != navigation || loadsAsked_ != asked) return;
      // Refused: the load ends without being told, as a load refused at once would.
      failed_ = true;
      loadRefused_ = true;
      if (lastLoadReached_ == url) lastLoadSettled_ = true;  // the load asked for went there
      if (loadTimer_) loadTimer_->invalidate();
      webkit_web_view_stop_loading(view_);
    });
  }

  // The main frame's document request as its web process sends it: where the current load
  // goes now (the engine's address stays the page shown until a page's own load commits).
  // Only a request without a body can be made again as it was.
  void mainFrameRequestSent(const std::string& url, const std::string& method) {
    noteLastLoadTakenUp(url);
    if (loadEnded_ || committed_ || url.empty()) return;
    loadURL_ = url;
    loadRepeatable_ = equalsIgnoringCase(method, "GET");
    if (!lastLoadSettled_ && lastLoadTakenUp_) lastLoadReached_ = url;
  }

  // Whether `url` is the last load asked for, as it was given or as the engine wrote it.
  bool isLastLoad(const std::string& url) const {
    return !url.empty() && (url == lastLoadURL_ || url == lastLoadEngineURL_);
  }
  // The web process has begun the last load asked for (its policy question or its document
  // request names it). Load events the engine tells before that are the loads' before it,
  // which the web process may still have been busy with when the load was asked for.
  void noteLastLoadTakenUp(const std::string& url) {
    if (!lastLoadSettled_ && isLastLoad(url)) lastLoadTakenUp_ = true;
  }

  void answerMainFrameRequest(const std::string& url, WebKitUserMessage* message) {
    if (!checkMainFrameLoad(url)) return replyMainFrameRequest(message, true);
    if (mainFrameCheck_->allowed) return replyMainFrameRequest(message, *mainFrameCheck_->allowed);
    mainFrameCheck_->waiting.push_back(WEBKIT_USER_MESSAGE(g_object_ref(message)));
    guarded("main-frame load", [&] { askMainFrameCheck(); });
  }

  static void replyMainFrameRequest(WebKitUserMessage* message, bool allow) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(kMainFrameRequestMessage, g_variant_new_boolean(allow)));
  }

  struct MainFrameCheck {
    std::string url;
    std::optional<bool> allowed;
    std::vector<WebKitUserMessage*> waiting;  // the page's questions, answered with `allowed`
    bool startHeld = false;                   // the load's start, told once it is allowed
    bool asked = false;
    NavigationAction action;
    void answer(bool allow) {
      if (!allowed) allowed = allow;
      for (WebKitUserMessage* message : waiting) {
        replyMainFrameRequest(message, *allowed);
        g_object_unref(message);
      }
      waiting.clear();
    }
    ~MainFrameCheck() { answer(false); }
  };

  void connectSignals() {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermission), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(onTitle), this);
    g_signal_connect(view_, "close", G_CALLBACK(onClose), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(onResourceStarted), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view_, "ready-to-show", G_CALLBACK(onReadyToShow), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(onMiddleButton), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(onMiddleButton), this);
    g_signal_connect(view_, "print", G_CALLBACK(onPagePrint), this);
  }

  // The page's window.print(). What the client leaves gets the view's print panel: the
  // engine's own would wait in a loop of its own. (That prints the whole page, also for a
  // frame's print.)
  static gboolean onPagePrint(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    bool taken = true;  // a client that ends the run takes it too
    guarded("page print", [&] { taken = self->client_.enginePrintRequested(); });
    if (taken) return TRUE;
    self->printWithPanel(WEBKIT_PRINT_OPERATION(g_object_ref(operation)), [](Status printed) {
      if (!printed) SystemLog::log("The page's print did not print: {}", printed.error().description);
    });
    return TRUE;
  }

  // The engine pastes the desktop's selection (X PRIMARY) on a middle click, and the desktop's
  // text reaches a page only through the program's clipboard: the view never gets the click.
  static gboolean onMiddleButton(GtkWidget*, GdkEventButton* event, gpointer) {
    return event->button == GDK_BUTTON_MIDDLE ? TRUE : FALSE;
  }

  // The page's window features are known once the new view is ready to show. The engine
  // fills the features the page left out from the window the view is in: what differs
  // from that window is what the page gave.
  static void onReadyToShow(WebKitWebView* view, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    GdkRectangle current{};
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(toplevel)) {
      gtk_window_get_position(GTK_WINDOW(toplevel), &current.x, &current.y);
      gtk_window_get_size(GTK_WINDOW(toplevel), &current.width, &current.height);
    }
    std::vector<std::string> features;
    if (geometry.x != current.x) features.push_back("x");
    if (geometry.y != current.y) features.push_back("y");
    if (geometry.width != current.width) features.push_back("width");
    if (geometry.height != current.height) features.push_back("height");
    guarded("ready to show", [&] { self->client_.engineReadyToShow(features); });
  }

  static std::string itemTitle(WebKitContextMenuItem* item) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    std::string title = action ? text(gtk_action_get_label(action)) : std::string();
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::erase(title, '_');  // mnemonic marks
    return title;
  }

  // The client picks which of the engine's items show; none shows no menu.
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    if (!self->contextMenu_) return TRUE;
    bool show = false;
    guarded("context menu", [&] {
      ContextMenuElement element;
      element.frame = self->mainFrame();
      if (webkit_hit_test_result_context_is_link(hit)) element.linkURL = text(webkit_hit_test_result_get_link_uri(hit));
      if (webkit_hit_test_result_context_is_image(hit))
        element.imageURL = text(webkit_hit_test_result_get_image_uri(hit));
      if (webkit_hit_test_result_context_is_media(hit))
        element.mediaURL = text(webkit_hit_test_result_get_media_uri(hit));
      element.isEditable = webkit_hit_test_result_context_is_editable(hit);
      std::vector<WebKitContextMenuItem*> items;
      std::vector<std::string> titles;
      for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
        titles.push_back(itemTitle(items.back()));
      }
      const std::vector<std::string> kept = self->client_.engineContextMenu(element, titles);
      for (size_t i = 0; i < items.size(); ++i)
        if (std::find(kept.begin(), kept.end(), titles[i]) == kept.end()) webkit_context_menu_remove(menu, items[i]);
      show = webkit_context_menu_get_n_items(menu) > 0;
    });
    return show ? FALSE : TRUE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    auto pending = std::make_shared<PendingDecision>(decision);
    guarded("policy decision", [&] {
      if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
        NavigationResponse nr;
        nr.url = text(webkit_uri_response_get_uri(r));
        nr.statusCode = static_cast<int>(webkit_uri_response_get_status_code(r));
        nr.mimeType = text(webkit_uri_response_get_mime_type(r));
        nr.isForMainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
        nr.canShowMIMEType = webkit_response_policy_decision_is_mime_type_supported(response);
        nr.isAttachment = isAttachment(r);
        self->client_.engineDecideResponse(nr, [pending](NavigationResponsePolicy p) {
          if (p == NavigationResponsePolicy::Allow)
            pending->use();
          else if (p == NavigationResponsePolicy::Download)
            pending->download();
          else
            pending->ignore();
        });
        return;
      }
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
      NavigationAction action;
      action.request = requestOf(webkit_navigation_action_get_request(a));
      action.navigationType = navigationTypeOf(webkit_navigation_action_get_navigation_type(a));
      action.sourceFrame = self->mainFrame();
      action.modifierFlags = 0;
      guint button = webkit_navigation_action_get_mouse_button(a);
      action.buttonNumber = button == 0 ? -1 : static_cast<int>(button) - 1;
      action.targetFrameName = text(webkit_navigation_action_get_frame_name(a));
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Sub-frames are asked here too; which frame it is shows once the load starts.
        action.targetFrame = self->mainFrame();
        action.targetFrameUncertain = true;
      }
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        if (self->requestedURL_ == action.request.url) self->loadTookUp();
        self->noteLastLoadTakenUp(action.request.url);
      }
      auto alive = self->alive_;
      self->client_.engineDecidePolicy(action, [self, alive, pending, action](NavigationActionPolicy p) {
        if (*alive) self->rememberDecision(action, p);
        // A load asked for and refused is over: nothing to make again.
        if (*alive && p != NavigationActionPolicy::Allow && p != NavigationActionPolicy::AllowUnlessMainFrame &&
            self->isLastLoad(action.request.url))
          self->lastLoadSettled_ = true;
        if (p == NavigationActionPolicy::Allow || p == NavigationActionPolicy::AllowUnlessMainFrame)
          pending->use();
        else if (p == NavigationActionPolicy::Download)
          pending->download();
        else
          pending->ignore();
      });
    });
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    guarded("load event", [&] {
      if (event != WEBKIT_LOAD_FINISHED) self->loadTookUp();
      switch (event) {
        case WEBKIT_LOAD_STARTED:
          // A new document may live in a new web process: it is told again.
          if (self->filtersResources_) self->askPageToFilterResources();
          // The engine may tell the end of the load this one replaces after this start.
          if (!self->loadEnded_) {
            self->replaced_.push_back(ReplacedLoad{self->navigationId_, self->loadURL_, self->committed_});
            if (self->replaced_.size() > 8) self->replaced_.erase(self->replaced_.begin());
          }
          self->loadEnded_ = false;
          self->loadURL_ = self->url();
          if (!self->lastLoadSettled_ && self->lastLoadTakenUp_) self->lastLoadReached_ = self->loadURL_;
          self->failed_ = false;
          self->committed_ = false;
          self->loadRefused_ = false;
          self->loadRepeatable_ = true;
          self->armLoadTimer();
          ++self->navigationId_;
          if (self->remade_ && !self->remade_->navigation && self->remade_->asked == self->loadsAsked_)
            self->remade_->navigation = self->navigationId_;
          else
            self->remade_.reset();
          // A load the client allowed only in a sub-frame is told once the client allows it
          // in the main frame too.
          if (self->checkMainFrameLoad(self->url()))
            self->mainFrameCheck_->startHeld = true;
          else
            self->client_.engineDidStartProvisional(Navigation{self->navigationId_, self->url()});
          break;
        case WEBKIT_LOAD_REDIRECTED:
          self->loadURL_ = self->url();
          if (!self->lastLoadSettled_ && self->lastLoadTakenUp_) self->lastLoadReached_ = self->loadURL_;
          (void)self->checkMainFrameLoad(self->url());
          break;
        case WEBKIT_LOAD_COMMITTED:
          // A main-frame load the page never asked about (it sent no request) is decided now.
          if (self->mainFrameCheck_ && !self->mainFrameCheck_->asked) self->askMainFrameCheck();
          if (self->failed_) break;
          self->committed_ = true;
          // The page shown before the last load asked for may commit after the ask: only a
          // commit once the web process took that load up shows it.
          if (self->lastLoadTakenUp_) self->lastLoadSettled_ = true;
          // The load reached its page: a later cancellation is another load's, with tries of
          // its own (a page that reloads itself before each load's end finishes none).
          self->cancelledLoadsAgain_ = 0;
          self->client_.engineDidCommit(Navigation{self->navigationId_, self->url()});
          self->checkTrustedServer();
          break;
        case WEBKIT_LOAD_FINISHED:
          // The end of a replaced load, right after its failure: the current load goes on.
          if (std::exchange(self->replacedLoadEnding_, false)) break;
          self->loadEnded_ = true;
          if (self->loadTimer_) self->loadTimer_->invalidate();
          if (self->failed_) {
            self->showPageBeforeRemadeLoad();
            break;
          }
          self->client_.engineDidFinish(Navigation{self->navigationId_, self->url()});
          break;
        default: break;
      }
    });
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    guarded("load failure", [&] {
      if (self->requestedURL_ == text(uri)) self->loadTookUp();
      if (auto replaced = self->takeReplacedLoad(text(uri))) {
        self->replacedLoadEnding_ = true;
        self->client_.engineDidFail(Navigation{replaced->id, text(uri)}, WebError{errorFrom(error), text(uri)},
                                    !replaced->committed);
        return;
      }
      if (self->failed_) return;  // already reported (a refused certificate)
      self->failed_ = true;
      if (!self->committed_ && cancelledInNetworkLayer(error))
        return self->loadAgainAfterCancellation(text(uri), error);
      self->client_.engineDidFail(Navigation{self->navigationId_, text(uri)}, WebError{errorFrom(error), text(uri)},
                                  !self->committed_);
    });
    return TRUE;  // no engine error page
  }

  // An untrusted certificate: the client may accept it for the host, then the load is tried again.
  static gboolean onTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                              gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    guarded("server trust", [&] {
      std::string failing = text(uri);
      auto parsed = Url::parse(failing);
      AuthenticationChallenge challenge;
      challenge.serverTrust.host = parsed && parsed->host() ? *parsed->host() : "";
      challenge.serverTrust.port = parsed && parsed->port() ? *parsed->port() : 443;
      challenge.serverTrust.chain = chainOf(certificate);
      challenge.serverTrust.trusted = false;
      g_object_ref(certificate);
      auto alive = self->alive_;
      uint64_t navigation = self->navigationId_;
      self->failed_ = true;
      self->client_.engineChallenge(challenge, [self, alive, certificate, failing, host = challenge.serverTrust.host,
                                                navigation, asked = self->loadsAsked_](AuthChallengeDisposition d) {
        if (*alive) {
          if (d == AuthChallengeDisposition::UseCredential) {
            webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(self->view_), certificate,
                                                              host.c_str());
            self->loadAgainUnlessOvertaken(failing, navigation, asked,
                                           Error{kURLErrorDomain, URLErrorCode::Cancelled, "The load was cancelled."});
          } else {
            self->client_.engineDidFail(Navigation{navigation, failing},
                                        WebError{Error{kURLErrorDomain, URLErrorCode::ServerCertificateUntrusted,
                                                       "The certificate for this server is invalid."},
                                                 failing},
                                        true);
          }
        }
        g_object_unref(certificate);
      });
    });
    (void)view;
    return TRUE;
  }

  // A certificate the system trusts is shown to the client too (for its key pins); a
  // refusal stops the page.
  void checkTrustedServer() {
    GTlsCertificate* certificate = nullptr;
    GTlsCertificateFlags errors{};
    if (!webkit_web_view_get_tls_info(view_, &certificate, &errors) || !certificate || errors) return;
    std::string current = url();
    auto parsed = Url::parse(current);
    AuthenticationChallenge challenge;
    challenge.serverTrust.host = parsed && parsed->host() ? *parsed->host() : "";
    challenge.serverTrust.port = parsed && parsed->port() ? *parsed->port() : 443;
    challenge.serverTrust.chain = chainOf(certificate);
    challenge.serverTrust.trusted = true;
    auto alive = alive_;
    uint64_t navigation = navigationId_;
    client_.engineChallenge(challenge, [this, alive, current, navigation](AuthChallengeDisposition d) {
      if (!*alive || d == AuthChallengeDisposition::UseCredential ||
          d == AuthChallengeDisposition::PerformDefaultHandling)
        return;
      failed_ = true;
      webkit_web_view_stop_loading(view_);
      webkit_web_view_load_html(view_, "", "about:blank");
      // Refused before anything of the page was used: the load failed on its certificate.
      client_.engineDidFail(Navigation{navigation, current},
                            WebError{Error{kURLErrorDomain, URLErrorCode::ServerCertificateUntrusted,
                                           "The certificate for this server was refused."},
                                     current},
                            true);
    });
  }

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    auto pending = std::make_shared<PendingDialog>(dialog);
    std::erase_if(self->dialogs_, [](const std::weak_ptr<PendingDialog>& d) { return d.expired(); });
    self->dialogs_.push_back(pending);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    std::string message = text(webkit_script_dialog_get_message(dialog));
    std::string defaultText;
    // The frame as it is while the page waits.
    FrameInfo frame = self->mainFrame();
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      defaultText = text(webkit_script_dialog_prompt_get_default_text(dialog));
      frame = promptFrame(message, frame);
    }
    // From the loop, outside the signal (see PendingDialog); a view gone by then, or its web
    // process, drops the dialog unanswered.
    RunLoop::main().post([self, alive = self->alive_, pending, type, message, defaultText, frame] {
      if (!*alive || !pending->isOpen()) return;
      switch (type) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
          self->client_.engineAlert(message, frame, [pending] { pending->answer([](WebKitScriptDialog*) {}); });
          break;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
          self->client_.engineConfirm(message, frame, [pending](bool yes) {
            pending->answer([yes](WebKitScriptDialog* d) { webkit_script_dialog_confirm_set_confirmed(d, yes); });
          });
          break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
          self->client_.enginePrompt(message, defaultText, frame, [pending](std::optional<std::string> answer) {
            // No text set: the page's prompt() answers null.
            pending->answer([&](WebKitScriptDialog* d) {
              if (answer) webkit_script_dialog_prompt_set_text(d, answer->c_str());
            });
          });
          break;
      }
    });
    return TRUE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* a, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    GtkWidget* created = nullptr;
    guarded("new window", [&] {
      NavigationAction action;
      action.request = requestOf(webkit_navigation_action_get_request(a));
      // window.open('') (or with no address): a blank window the page writes into.
      if (action.request.url.empty()) action.request.url = "about:blank";
      action.navigationType = navigationTypeOf(webkit_navigation_action_get_navigation_type(a));
      action.sourceFrame = self->mainFrame();
      action.targetFrameName = text(webkit_navigation_action_get_frame_name(a));
      if (auto* engine = dynamic_cast<WebKitEngine*>(self->client_.engineCreateWebView(action))) {
        // WebKit takes a reference of its own to the view it is handed.
        created = GTK_WIDGET(g_object_ref(engine->view_));
      }
    });
    return created;
  }

  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    MediaCaptureType type = audio && video ? MediaCaptureType::CameraAndMicrophone
                            : video        ? MediaCaptureType::Camera
                                           : MediaCaptureType::Microphone;
    g_object_ref(request);
    std::string origin;
    if (auto url = Url::parse(self->url()); url && url->host()) {
      origin = url->schemeLower() + "://" + *url->host();
      if (url->port()) origin += ":" + std::to_string(*url->port());
    }
    bool handled = false;
    guarded("media capture", [&] {
      self->client_.engineMediaCapture(origin, self->mainFrame(), type, [request](PermissionDecision d) {
        if (d == PermissionDecision::Grant)
          webkit_permission_request_allow(request);
        else
          webkit_permission_request_deny(request);
        g_object_unref(request);
      });
      handled = true;
    });
    if (!handled) {
      webkit_permission_request_deny(request);
      g_object_unref(request);
    }
    return TRUE;
  }

  static void onTitle(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    guarded("title", [&] { self->client_.engineTitleChanged(self->title()); });
  }

  static void onClose(WebKitWebView*, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    guarded("page close", [&] { self->client_.engineDidClose(); });
  }

  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    SystemLog::log("Web content process ended (reason {})", static_cast<int>(reason));
    // Ended by the view itself (a load that never started): that load's failure says so.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Its dialogs have nobody to answer: those not shown yet never show (the view withdraws
    // those shown).
    for (const std::weak_ptr<PendingDialog>& waiting : self->dialogs_)
      if (auto dialog = waiting.lock()) dialog->finish();
    guarded("web process end", [&] { self->client_.engineProcessTerminated(); });
  }

  // The web process extension asks before it sends each request of a filtering view's page.
  void askPageToFilterResources() {
    webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kFilterResourcesMessage, nullptr), nullptr,
                                         nullptr, nullptr);
  }

  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    const std::string_view name = webkit_user_message_get_name(message);
    if (name == kConsoleMessage) {
      self->consoleMessage(webkit_user_message_get_parameters(message));
      return TRUE;
    }
    if (name != kResourceRequestMessage && name != kMainFrameRequestMessage) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    std::string url = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                          ? g_variant_get_string(parameters, nullptr)
                          : "";
    if (name == kMainFrameRequestMessage) {
      const gchar* requested = "";
      const gchar* method = "";
      if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        g_variant_get(parameters, "(&s&s)", &requested, &method);
      guarded("main-frame request", [&] { self->mainFrameRequestSent(requested, method); });
      self->answerMainFrameRequest(requested, message);
      return TRUE;
    }
    if (!self->filtersResources_) return FALSE;
    bool allow = false;
    guarded("resource request",
            [&] { allow = self->client_.engineResourceStarted(++self->resourceId_, URLRequest(url)); });
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(kResourceRequestMessage, g_variant_new_boolean(allow)));
    return TRUE;
  }

  void consoleMessage(GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ussu)"))) return;
    guint32 level = 0, line = 0;
    const gchar* text = nullptr;
    const gchar* source = nullptr;
    g_variant_get(parameters, "(u&s&su)", &level, &text, &source, &line);
    ConsoleMessage message;
    switch (level) {
      case kConsoleInfo: message.level = ConsoleMessage::Level::Info; break;
      case kConsoleWarning: message.level = ConsoleMessage::Level::Warning; break;
      case kConsoleError: message.level = ConsoleMessage::Level::Error; break;
      case kConsoleDebug: message.level = ConsoleMessage::Level::Debug; break;
      default: message.level = ConsoleMessage::Level::Log; break;
    }
    // Page text: one line, bounded (it goes to the log and into an alert).
    message.text = escapedForLogLine(text ? text : "", kMaxConsoleTextBytes);
    message.sourceURL = escapedForLogLine(source ? source : "", kMaxConsoleTextBytes);
    message.lineNumber = line;
    guarded("console message", [&] { client_.engineConsoleMessage(message); });
  }

  static void onResourceStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    uint64_t id = ++self->resourceId_;
    // A filtering view was asked before the request was sent.
    if (!self->filtersResources_)
      guarded("resource load", [&] { (void)self->client_.engineResourceStarted(id, requestOf(request)); });
    auto* context = new ResourceContext{self, self->alive_, id};
    g_signal_connect_data(
        resource, "finished", G_CALLBACK(onResourceFinished), context,
        +[](gpointer d, GClosure*) { delete static_cast<ResourceContext*>(d); }, GConnectFlags(0));
    g_signal_connect(resource, "failed", G_CALLBACK(onResourceFailed), context);
  }

  struct ResourceContext {
    WebKitEngine* engine;
    std::shared_ptr<bool> alive;
    uint64_t id;
  };

  static void onResourceFinished(WebKitWebResource*, gpointer data) {
    auto* c = static_cast<ResourceContext*>(data);
    if (*c->alive) guarded("resource finished", [&] { c->engine->client_.engineResourceFinished(c->id); });
  }

  static void onResourceFailed(WebKitWebResource* resource, GError* error, gpointer data) {
    auto* c = static_cast<ResourceContext*>(data);
    if (*c->alive)
      guarded("resource failed", [&] {
        c->engine->client_.engineResourceFailed(
            c->id, WebError{errorFrom(error), text(webkit_web_resource_get_uri(resource))});
      });
  }

  struct HandlerContext {
    WebKitEngine* engine;
    std::string name;
  };

  // The operation (a reference the print takes over) prints once the person chose Print in
  // its panel, shown while the program's loop goes on. One panel a view: another print while
  // it is up brings it to the front and fails; without a display nobody can choose.
  void printWithPanel(WebKitPrintOperation* operation, std::function<void(Status)> done) {
    if (printPanel_ || displayLostNow()) {
      g_object_unref(operation);
      if (printPanel_ && !displayLost()) gtk_window_present(GTK_WINDOW(printPanel_));
      const Error refused = printPanel_ ? Error{kPrintErrorDomain, EBUSY, "a print panel is open"}
                                        : Error{kPrintErrorDomain, ECANCELED, "print panel cancelled"};
      RunLoop::main().post([done = std::move(done), refused] { done(refused); });
      return;
    }
    watchPrint(operation, std::move(done));
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    printPanel_ = showPrintPanel(operation, parent, [this, alive = alive_, operation](bool print) {
      if (*alive) printPanel_ = nullptr;
      if (print) {
        webkit_print_operation_print(operation);
        return;
      }
      // Never printed: no "finished" comes.
      auto* pending = static_cast<PendingPrint*>(g_object_get_data(G_OBJECT(operation), kPendingPrint));
      if (auto finish = std::exchange(pending->done, nullptr))
        RunLoop::main().post([finish = std::move(finish)] {
          finish(Error{kPrintErrorDomain, ECANCELED, "print panel cancelled"});
        });
      g_object_unref(operation);
    });
  }

  // The operation's PendingPrint, which lives as long as the operation.
  static constexpr const char* kPendingPrint = "hv-pending-print";

  // Answers `done` when the operation ends, and lets it go then.
  static void watchPrint(WebKitPrintOperation* operation, std::function<void(Status)> done) {
    auto* pending = new PendingPrint{std::move(done), std::nullopt};
    g_object_set_data_full(
        G_OBJECT(operation), kPendingPrint, pending, +[](gpointer p) { delete static_cast<PendingPrint*>(p); });
    g_signal_connect(operation, "failed", G_CALLBACK(onPrintFailed), pending);
    g_signal_connect(operation, "finished", G_CALLBACK(onPrintFinished), pending);
  }

  // "failed" comes before "finished"; the answer goes out with "finished".
  struct PendingPrint {
    std::function<void(Status)> done;
    std::optional<Error> failure;
  };
  static void onPrintFailed(WebKitPrintOperation*, GError* error, gpointer data) {
    auto* p = static_cast<PendingPrint*>(data);
    if (!p->failure) p->failure = Error{kPrintErrorDomain, EIO, text(error ? error->message : nullptr)};
  }
  static void onPrintFinished(WebKitPrintOperation* operation, gpointer data) {
    auto* p = static_cast<PendingPrint*>(data);
    Status result = p->failure ? Status(*p->failure) : Status();
    if (auto finish = std::move(p->done)) {
      p->done = nullptr;
      RunLoop::main().post([finish = std::move(finish), result] { finish(result); });
    }
    g_object_unref(operation);
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* c = static_cast<HandlerContext*>(data);
    guarded("script message", [&] {
      Result<Value> body = valueOf(webkit_javascript_result_get_js_value(result));
      c->engine->client_.engineScriptMessage(
          ScriptMessage{c->name, body.ok() ? *body : Value(), c->engine->mainFrame()});
    });
  }

  WebEngineClient& client_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::weak_ptr<PendingDialog>> dialogs_;
  GtkWidget* printPanel_ = nullptr;  // while it is up
  std::string userAgent_;
  std::vector<UserScript> scripts_;
  std::map<std::string, gulong> handlers_;  // name -> signal handler
  uint64_t navigationId_ = 0;
  std::string loadURL_;  // the current load's, as it started or was redirected
  bool loadEnded_ = true;
  std::vector<ReplacedLoad> replaced_;
  bool replacedLoadEnding_ = false;
  std::optional<std::string> requestedURL_;  // asked for, and not yet taken up by the engine
  static constexpr int kCancelledLoadsAgain = 3;
  int cancelledLoadsAgain_ = 0;     // loads made again after a cancellation in the network layer
  uint64_t loadsAsked_ = 0;         // the client's loads, reloads, stops and moves in the history
  std::function<void()> lastLoad_;  // the last load asked for, to be made again
  std::string lastLoadURL_;
  std::string lastLoadEngineURL_;  // the same as the engine writes it
  bool lastLoadTakenUp_ = false;   // the web process has begun it
  bool lastLoadSettled_ = false;   // it was refused, or a load has committed since it was taken up
  std::string lastLoadReached_;    // where its load went (a redirect), until then
  uint64_t resourceId_ = 0;
  bool filtersResources_ = false;
  bool failed_ = false;
  bool committed_ = false;
  bool loadRefused_ = false;    // the current load went where the client refuses
  bool loadRepeatable_ = true;  // its request has no body
  bool contextMenu_ = true;
  double loadTimeout_;
  double loadStartLeast_;
  std::shared_ptr<Timer> loadTimer_;
  std::vector<NavigationAction> subframeOnly_;
  std::unique_ptr<MainFrameCheck> mainFrameCheck_;
  std::optional<RemadeLoad> remade_;
};

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(WebKitEngine::onDecideDestination), nullptr);
}

}  // namespace

std::unique_ptr<WebEngine> makeWebKitEngine(WebEngineClient& client, const WebEngineSettings& settings) {
  // WebKit's sandbox cannot start as root in a container; elsewhere it stays on.
  if (::geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  return std::make_unique<WebKitEngine>(client, settings);
}

GtkWidget* engineWidget(WebEngine& engine) {
  auto* webkit = dynamic_cast<WebKitEngine*>(&engine);
  if (!webkit) throw std::logic_error("not a WebKitGTK engine");
  return webkit->widget();
}

}  // namespace hv::gtk
