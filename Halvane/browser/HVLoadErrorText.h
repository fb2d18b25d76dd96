// The texts a browser window shows when a page fails: the standard error page's title and
// message for the test site's own host, and the certificate warning's text.
#pragma once

#include <optional>
#include <string>

#include "hv/error.h"

struct HVLoadErrorMessage {
  std::string title;
  std::string message;
};

// The host named in the error text: with two or more dots, the part after the first.
std::string hvServerHostForErrorText(const std::string& host);
// Title and message for a failed load of the test site (cannot find host, no internet,
// anything else). With `forMarkup`, the values put into the texts (application name, host,
// error description) are escaped, since the page takes the texts as HTML.
HVLoadErrorMessage hvLoadErrorMessage(const hv::Error& error, const std::string& serverHost, bool forMarkup = false);
// Logs a failed load; true when it was only cancelled or interrupted by a policy decision
// (nothing else to do).
bool hvLogLoadErrorWasCancelled(const hv::Error& error, const std::string& failingURL);
// The bundle's standard error page as a file URL; nullopt (logged) when it is missing.
std::optional<std::string> hvStandardErrorPageURL();
// Whether a load failed on the server's certificate (the four certificate error codes).
bool hvIsCertificateError(const hv::Error& error);
// The warning text for an untrusted certificate (nullopt code: no error known).
std::string hvCertificateWarningText(std::optional<long> errorCode, const std::string& host);
