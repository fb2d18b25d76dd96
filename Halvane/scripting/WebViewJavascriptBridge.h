// The page's bridge for a web view of either engine, chosen by the view's kind: a WK-style
// view gets the attachment that carries its WK bridge, a legacy view the page object as its
// window-script object. Any other view has no bridge: BadWebViewType is raised.
#pragma once

#include <memory>
#include <stdexcept>

#include "scripting/HVPageWebViewAttachment.h"

class BadWebViewType : public std::invalid_argument {
 public:
  BadWebViewType() : std::invalid_argument("Unknown web view type.") {}
  // The exception's name; what() is its reason.
  static const char* name() { return "BadWebViewType"; }
};

class WebViewJavascriptBridge {
 public:
  // One of the two is set.
  struct Attachment {
    std::shared_ptr<HVWKPageAttachment> wk;
    std::shared_ptr<HVLegacyPageObject> legacy;
  };
  // `windowDelegate` takes the WK view's navigations the bridge does not handle.
  static Attachment bridge(std::shared_ptr<HVJavaScriptAccessible> page, hv::View& webView,
                           std::weak_ptr<hv::WKNavigationDelegate> windowDelegate = {});
};
