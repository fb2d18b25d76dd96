// What both main browser windows share about their first page: the "-url" argument, the
// settings' home page with the stored local server address, the application name they put
// in the user agent (with the engine versions before it), and the loading page.
#pragma once

#include <optional>
#include <string>

#include "hv/url.h"

// The value after "-url" on the command line with its line breaks removed (not escaped);
// nullopt when there is none or it is empty.
std::optional<std::string> hvLaunchURLArgument();
// Whether the text starts with "http://" or "https://".
bool hvIsHTTPAddress(const std::string& text);
// The text as a URL; escaped first when it does not parse as it is (a typed home page may
// hold spaces or other characters a URL cannot).
std::optional<hv::Url> hvParseEscapingWhenNeeded(const std::string& text);
// The settings' home page; with a stored local server address, "LocalServerAddress=" and the
// escaped address are appended after "?" or, when the page has a query, after "&".
std::string hvSettingsHomePageWithLocalServerAddress();
// The settings' application name for the user agent with the bundle's version: put in
// place of "%version%" (any case) or appended as "NAME/VERSION".
std::string hvApplicationNameWithVersion();
// The application part of a user agent: the engine's versions from the settings, then `name`.
std::string hvUserAgentApplicationName(const std::string& name);

struct HVLoadingPage {
  std::string html;
  std::string baseURL;
};
// The bundle's loading page with the start-up message in place of "&Loading;"; nullopt when
// the page or the message is missing.
std::optional<HVLoadingPage> hvLoadingPage();
