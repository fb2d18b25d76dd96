/*
 * Turns a failed page load into the texts a browser window shows, and logs it. Texts come from the
 * shared displayable-message catalogue by key, with built-in English when the key has no entry.
 * "%@" placeholders are filled in order, and the "__APP_NAME__" and "__SERVER_HOST__" tokens are
 * replaced afterwards, so a catalogue text may use either form. Certificate failures are
 * recognised by a fixed range of URL error codes and get their own warning texts. Nothing is kept
 * between calls.
 */
#include "browser/HVLoadErrorText.h"

#include <fmt/format.h>

#include <initializer_list>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/bundle.h"
#include "hv/strings.h"
#include "hv/url.h"
#include "hv/web_types.h"

namespace {

constexpr long kCannotFindHost = -1003;
constexpr long kNotConnectedToInternet = -1009;

// Replaces the successive "%@" with the values in order (the last value for any more).
std::string fillPlaceholders(std::string text, std::initializer_list<std::string> values) {
  // With {app, host}, "%@ at %@ and %@" gives "app at host and host". `at` moves past the inserted
  // value, so a value that holds "%@" is not expanded again.
  auto value = values.begin();
  size_t at = 0;
  while ((at = text.find("%@", at)) != std::string::npos) {
    const std::string& v = *value;
    text.replace(at, 2, v);
    at += v.size();
    if (std::next(value) != values.end()) ++value;
  }
  return text;
}

std::string catalogueText(const char* key, const char* fallback) {
  return HVDisplayableTextMessages::sharedTextMessages().messageForKey(key).value_or(fallback);
}

}  // namespace

std::string hvServerHostForErrorText(const std::string& host) {
  const size_t first = host.find('.');
  if (first == std::string::npos || host.find('.', first + 1) == std::string::npos) return host;
  return host.substr(first + 1);
}

HVLoadErrorMessage hvLoadErrorMessage(const hv::Error& error, const std::string& host, bool forMarkup) {
  // Only the inserted values are escaped, never the templates. The fallback bodies can therefore
  // carry <ul> markup.
  const auto value = [forMarkup](const std::string& text) {
    return forMarkup ? nb::stringByEscapingXMLEntities(text) : text;
  };
  const std::string app = value(HVSettings::settings().realAppName());
  const std::string serverHost = value(host);
  // These defaults stand for every code that neither branch below handles, and the error's own
  // description is shown in them.
  HVLoadErrorMessage m{fmt::format("{} problem", app),
                       fmt::format("An unknown error occurred: '{}'", value(error.description))};
  if (error.code == kCannotFindHost) {
    m.title = fillPlaceholders(catalogueText("CannotFindHostTitle", "%@ can't find the server."), {app});
    m.message = fillPlaceholders(
        catalogueText("CannotFindHostBody",
                      "<ul><li>If you are unable to load any pages, check your computer's network connection</li>"
                      "<li>If your computer or network is protected by a firewall or proxy make sure that %@ is "
                      "permitted to access \"%@\"</li></ul>"),
        {app, serverHost});
  } else if (error.code == kNotConnectedToInternet) {
    m.title = fillPlaceholders(catalogueText("CannotAccessInternetTitle", "%@ can't access the Internet."), {app});
    // This body has no placeholder, so only the title takes the application name.
    m.message =
        catalogueText("CannotAccessInternetBody", "<ul><li>Please check your computer's network connection</li></ul>");
  }
  // Runs for every code, the default message included. The title is not searched for these tokens.
  m.message =
      hv::replacingOccurrences(hv::replacingOccurrences(m.message, "__APP_NAME__", app), "__SERVER_HOST__", serverHost);
  return m;
}

bool hvLogLoadErrorWasCancelled(const hv::Error& error, const std::string& failingURL) {
  // A load that a decision of the window's interrupted (a refused navigation coming in
  // between) did not fail: the page it left stays.
  const bool cancelled =
      error.code == hv::URLErrorCode::Cancelled ||
      (error.domain == hv::kWebKitErrorDomain && error.code == hv::WebKitErrorCode::FrameLoadInterruptedByPolicyChange);
  // Either way the description is logged and the failing URL follows on its own line, so the
  // caller only acts on the returned flag.
  if (cancelled)
    HVLOG_ERROR("got CANCELLED error in _handleLoadError: '{}'", error.description);
  else
    HVLOG_ERROR("got error in _handleLoadError: '{}'", error.description);
  HVLOG_ERROR("error details: {}", failingURL);
  return cancelled;
}

std::optional<std::string> hvStandardErrorPageURL() {
  std::optional<std::string> page = hv::Bundle::main().pathForResource("StandardErrorPage", "html", "html");
  if (!page) {
    HVLOG_ERROR("No StandardErroPage.html found in Resources/html");
    return std::nullopt;
  }
  return hv::Url::fileUrl(*page).absoluteString();
}

std::string hvCertificateWarningText(std::optional<long> errorCode, const std::string& host) {
  // A non-empty custom message wins over every code and is returned without the host put in.
  if (std::optional<std::string> custom = HVSettings::settings().customWarnOnCertificateErrorMessage();
      custom && !custom->empty())
    return *custom;
  const char* key = nullptr;
  const char* fallback = nullptr;
  // A nullopt code becomes 0 and falls to the default. The default text is not looked up in the
  // catalogue.
  switch (errorCode.value_or(0)) {
    case -1201: key = "ServerCertificateHasBadDate", fallback = "Cert Bad Date"; break;
    case -1202: key = "ServerCertificateUntrusted", fallback = "Cert Untrusted"; break;
    case -1203: key = "ServerCertificateHasUnknownRoot", fallback = "Cert Unknown Root"; break;
    case -1204: key = "ServerCertificateNotYetValid", fallback = "Cert Invalid"; break;
    default: return "A certificate error has occured.";
  }
  // The fallback is localised through the bundle. Whichever text is chosen gets the host in place
  // of its "%@".
  std::string text = HVDisplayableTextMessages::sharedTextMessages().messageForKey(key).value_or(
      hv::Bundle::main().localizedString(fallback));
  return fillPlaceholders(text, {host});
}

bool hvIsCertificateError(const hv::Error& error) {
  // The inclusive range -1204 to -1201 covers exactly the four codes handled in
  // hvCertificateWarningText, and only in the URL error domain.
  return error.domain == hv::kURLErrorDomain && error.code >= -1204 && error.code <= -1201;
}
