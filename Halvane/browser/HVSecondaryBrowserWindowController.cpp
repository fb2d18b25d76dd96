/*
 * Runs a pop-up window that holds one legacy web view whose engine is related to the opener's, so
 * the page sees its opener. `create` builds the controller, `setUp` builds the window and view,
 * installs the controller as the view's four delegates, optionally exposes the main window's page
 * object as "external", and sets level and placement; only then is the first request loaded. A
 * main-frame link the filter refuses leads to `loadLinkNotAvailablePage`, whose flag and texts
 * `didFinishLoadForFrame` later uses to fill the bundled page. JavaScript panels go to the opener,
 * and nested pop-ups go through the shared window list.
 */
#include "browser/HVSecondaryBrowserWindowController.h"

#include <fmt/format.h>

#include "browser/HVCursor.h"
#include "browser/HVDomainManager.h"
#include "browser/HVHomePage.h"
#include "browser/HVNavigationRefusal.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"

namespace {

// Joins the items in parentheses, e.g. {"Copy", "Paste"} gives "(Copy, Paste)", and an empty list
// gives "()".
std::string menuItemList(const std::vector<std::string>& items) {
  std::string text = "(";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text + ")";
}

// One-line summary for the log, with `isEditable` printed as 1 or 0.
std::string describe(const hv::ContextMenuElement& element) {
  return fmt::format("{{frame = {}; link = {}; image = {}; media = {}; editable = {}}}", element.frame.url,
                     element.linkURL, element.imageURL, element.mediaURL, element.isEditable ? 1 : 0);
}

}  // namespace

std::shared_ptr<HVSecondaryBrowserWindowController> HVSecondaryBrowserWindowController::create(
    hv::LegacyWebView& opener, const hv::URLRequest& request, HVSecondaryWindowContext context,
    bool placementSpecified) {
  // Built with `new` because the constructor is private; shared ownership must exist before
  // `setUp`, which calls `shared_from_this`.
  std::shared_ptr<HVSecondaryBrowserWindowController> controller(
      new HVSecondaryBrowserWindowController(std::move(context), placementSpecified));
  controller->setUp(opener);
  // Loading comes after `setUp`, so the delegates already see this first navigation.
  if (hvpopup::loadsFirstRequest(request)) controller->webView_->mainFrame().loadRequest(request);
  return controller;
}

HVSecondaryBrowserWindowController::~HVSecondaryBrowserWindowController() {
  // The view is handed out as a shared pointer and may outlive this controller, so its delegates
  // are cleared to stop callbacks into a destroyed object.
  if (webView_) {
    webView_->setUIDelegate({});
    webView_->setPolicyDelegate({});
    webView_->setFrameLoadDelegate({});
    webView_->setResourceLoadDelegate({});
  }
}

void HVSecondaryBrowserWindowController::setUp(hv::LegacyWebView& opener) {
  // The window must exist first: the view below goes into its content view.
  makeWindow(shared_from_this());

  // Related to the opener's view: the engine hands the new page to it (window.opener).
  webView_ =
      std::make_shared<hv::LegacyWebView>(hv::Rect{0, 0, hvpopup::kWindowRect.width, hvpopup::kWindowRect.height},
                                          HVSettings::settings().privateBrowsingMode(), &opener.engine());
  webView_->setFillsParent(true);
  window_->contentView()->addSubview(webView_);
  window_->setFirstResponderKind(hv::ResponderKind::LegacyWebView);
  const auto self = shared_from_this();
  webView_->setUIDelegate(std::static_pointer_cast<hv::WebUIDelegate>(self));
  webView_->setPolicyDelegate(std::static_pointer_cast<hv::WebPolicyDelegate>(self));
  webView_->setFrameLoadDelegate(std::static_pointer_cast<hv::WebFrameLoadDelegate>(self));
  webView_->setResourceLoadDelegate(std::static_pointer_cast<hv::WebResourceLoadDelegate>(self));
  // The menu is asked for and left empty here.
  webView_->setAllowsContextMenu(true);

  webView_->setApplicationNameForUserAgent(hvUserAgentApplicationName(hvApplicationNameWithVersion()));

  // Page commands reach the main window's page object, marked as from this pop-up.
  if (context_.legacyPageObject) {
    // Captured weakly, so the page object's close callback does not keep the pop-up alive.
    std::weak_ptr<HVSecondaryBrowserWindowController> weak = self;
    pageObject_ = context_.legacyPageObject([weak] {
      // The page's call returns first; the window closes right after it.
      hv::RunLoop::main().post([weak] {
        if (auto popup = weak.lock()) popup->close();
      });
    });
    webView_->setWindowScriptObject("external", pageObject_);
  }

  // With no matching level for the main window's level, the pop-up falls back to the floating
  // panel level and says so in the log.
  const std::optional<int> level = hvpopup::windowLevelForMainLevel(context_.mainWindowLevel);
  window_->setLevel(level.value_or(hvpopup::kFloatingPanelLevel));
  if (!level) HVLOG_INFO("Pop-up shown as a floating panel above main window level {}", context_.mainWindowLevel);
  hvpopup::placeOverMainWindow(*window_, context_.mainWindowFrame, placementSpecified_);
  window_->makeKeyAndOrderFront();
  // Made first responder only after the window is key and in front.
  window_->makeFirstResponder(webView_);
}

// Loading stops before the pop-up leaves the list, so no load callback arrives for a pop-up that
// is no longer registered.
void HVSecondaryBrowserWindowController::windowWillClose(hv::Window&) {
  webView_->mainFrame().stopLoading();
  leaveList(shared_from_this());
}

// ---- policies

void HVSecondaryBrowserWindowController::decidePolicyForNavigationAction(hv::LegacyWebView&,
                                                                         const hv::NavigationAction& action,
                                                                         hv::WebFrame& frame,
                                                                         hv::PolicyListener listener) {
  // Only an answer given synchronously inside `decideNavigation` sets `refused`; an answer given
  // later leaves it false and nothing more happens here.
  bool refused = false;
  hvpopup::decideNavigation(context_, action.request, [&refused, &listener](hv::NavigationActionPolicy policy) {
    refused = policy == hv::NavigationActionPolicy::Cancel;
    listener(policy);
  });
  // Allowed navigations and refusals in subframes end here.
  if (!refused || !frame.isMainFrame()) return;
  // A link the test taker clicked and the filter refused: the pop-up says so instead of
  // staying as it was (other refused loads stay silent, and close a pop-up left empty).
  if (action.navigationType != hv::NavigationType::LinkActivated) return mainFrameLoadEnded(true);
  // The error page loads on a later turn, after this decision has returned; the weak pointer and
  // `isClosed` check skip it if the pop-up is gone by then.
  std::weak_ptr<HVSecondaryBrowserWindowController> weak = weak_from_this();
  hv::RunLoop::main().post([weak] {
    if (auto self = weak.lock(); self && !self->window_->isClosed()) self->loadLinkNotAvailablePage();
  });
}

void HVSecondaryBrowserWindowController::decidePolicyForNewWindowAction(hv::LegacyWebView&,
                                                                        const hv::NavigationAction& action,
                                                                        hv::PolicyListener listener) {
  std::shared_ptr<HVDomainManager> domainManager = context_.domainManager.lock();
  // Without a domain manager every new-window request is cancelled.
  if (!domainManager) return listener(hv::NavigationActionPolicy::Cancel);
  // Alerts go 20 levels above the main window, e.g. main level 3 gives 23.
  hvDecideNewWindowPolicy(action, *domainManager, context_.mainWindowLevel + kPanelLevelAboveMainWindow, listener);
}

void HVSecondaryBrowserWindowController::didReceiveAuthenticationChallenge(
    hv::LegacyWebView&, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> answer) {
  hvpopup::answerChallenge(context_, challenge, std::move(answer));
}

// ---- the link-not-available page

void HVSecondaryBrowserWindowController::loadLinkNotAvailablePage() {
  std::optional<std::string> page = hv::Bundle::main().pathForResource("LinkNotAvailableErrorPage", "html", "html");
  // With no bundled page, only an error is logged and the flag stays false.
  if (!page) {
    HVLOG_ERROR("No LinkNotAvailableErrorPage.html found in Resources/html");
    return;
  }
  // Set before the load so `didFinishLoadForFrame` knows to fill this page's fields.
  isLoadingErrorPage_ = true;
  errorTitle_ = hv::Bundle::main().localizedString("Request Denied");
  errorMessage_ = hvAlertText("LinkNotAvailable");
  webView_->mainFrame().loadRequest(hv::URLRequest(hv::Url::fileUrl(*page).absoluteString()));
}

void HVSecondaryBrowserWindowController::fillErrorPageFields() {
  // Set without waiting: the load callbacks must not spin the loop while the engine moves on.
  const auto set = [this](const char* id, const char* property, const std::string& value) {
    // The completion ignores the result; the value is set without waiting.
    webView_->engine().setElementProperty(id, property, value, [](bool) {});
  };
  set("app_icon", "attr:src", HVSettings::settings().applicationIconURL().value_or(""));
  // Texts, never markup; without a configured text the page's own stays.
  if (!errorTitle_.empty()) set("error_title", "innerText", errorTitle_);
  if (!errorMessage_.empty()) set("error_message", "innerText", errorMessage_);
}

// ---- page events

void HVSecondaryBrowserWindowController::didFinishLoadForFrame(hv::LegacyWebView&, hv::WebFrame& frame) {
  // Runs for every frame that finishes, subframes included.
  HVCursor::cursor().stopProgressCursor();
  if (!frame.isMainFrame()) return;
  if (!isLoadingErrorPage_) return;
  std::optional<hv::Url> url = hv::Url::parse(frame.url());
  // Fields are filled only if the finished main frame is a bundle page; the flag is cleared either
  // way, so one main-frame finish uses it up.
  if (url && hvIsBundlePage(*url)) fillErrorPageFields();
  isLoadingErrorPage_ = false;
}

void HVSecondaryBrowserWindowController::didReceiveTitle(hv::LegacyWebView&, const std::string& title,
                                                         hv::WebFrame& frame) {
  if (frame.isMainFrame()) window_->setTitle(title);
}

std::vector<std::string> HVSecondaryBrowserWindowController::contextMenuItemsForElement(
    hv::LegacyWebView&, const hv::ContextMenuElement& element, const std::vector<std::string>& defaultMenuItems) {
  HVLOG_INFO("contextual menu items for element: {}", describe(element));
  HVLOG_INFO("default menu items: {}", menuItemList(defaultMenuItems));
  // The default items are only logged; the empty list means no menu is shown.
  return {};
}

void HVSecondaryBrowserWindowController::viewWebViewSource() {
  std::weak_ptr<HVSecondaryBrowserWindowController> weak = weak_from_this();
  // The source arrives asynchronously; a missing source, a released controller or a closed window
  // only gets a log line.
  webView_->documentSource([weak](std::optional<std::string> source) {
    auto self = weak.lock();
    if (!self || !source || self->window_->isClosed()) {
      hv::SystemLog::log("{}", "COULD NOT display some source now yeah..");
      return;
    }
    // Each call replaces any earlier source window.
    self->sourceWindow_ = std::make_shared<HVTextViewWindowController>();
    self->sourceWindow_->setUnformattedText(*source);
    self->sourceWindow_->displayAboveWindow(self->window_);
    hv::SystemLog::log("{}", "Did display some source now yeah..");
  });
}

bool HVSecondaryBrowserWindowController::printFrameView(hv::LegacyWebView& view, hv::WebFrame&) {
  hv::WebPrintJob job;
  job.showPrintPanel = true;
  job.topMargin = kPrintTopMargin;
  job.leftMargin = kPrintLeftMargin;
  // The outcome is only logged; the method returns true as soon as printing starts.
  view.engine().print(job, [](hv::Status printed) {
    if (!printed.ok()) HVLOG_INFO("Pop-up page not printed: {}", printed.error().description);
  });
  return true;
}

// ---- windows and panels

std::shared_ptr<hv::LegacyWebView> HVSecondaryBrowserWindowController::createWebViewWithRequest(
    hv::LegacyWebView& view, const hv::URLRequest& request, const std::vector<std::string>& windowFeatures) {
  HVLOG_INFO("Requested to create new web view for request '{}'", request.url);
  std::shared_ptr<HVSecondaryWindowList> list = context_.list.lock();
  // A missing list returns null, and the engine gets no new view.
  if (!list) return nullptr;
  hv::NavigationAction action;
  action.request = request;
  action.windowFeatures = windowFeatures;
  // The request and features are wrapped in a navigation action and opened with this pop-up's
  // context, so the new pop-up shares the main window and list.
  return list->open(view, action, context_);
}

// A script's `window.close()` closes the whole pop-up window.
void HVSecondaryBrowserWindowController::webViewClose(hv::LegacyWebView&) { close(); }

void HVSecondaryBrowserWindowController::runJavaScriptAlertPanelWithMessage(hv::LegacyWebView& view,
                                                                            const std::string& message,
                                                                            hv::WebFrame& frame) {
  // Without an opener the alert is dropped.
  if (auto opener = context_.legacyOpener.lock()) opener->runJavaScriptAlertPanelWithMessage(view, message, frame);
}

bool HVSecondaryBrowserWindowController::runJavaScriptConfirmPanelWithMessage(hv::LegacyWebView& view,
                                                                              const std::string& message,
                                                                              hv::WebFrame& frame) {
  auto opener = context_.legacyOpener.lock();
  // Without an opener the confirm panel answers false.
  return opener && opener->runJavaScriptConfirmPanelWithMessage(view, message, frame);
}

std::optional<std::string> HVSecondaryBrowserWindowController::runJavaScriptTextInputPanelWithPrompt(
    hv::LegacyWebView& view, const std::string& prompt, const std::string& defaultText, hv::WebFrame& frame) {
  auto opener = context_.legacyOpener.lock();
  // Without an opener the prompt returns no text.
  return opener ? opener->runJavaScriptTextInputPanelWithPrompt(view, prompt, defaultText, frame) : std::nullopt;
}
