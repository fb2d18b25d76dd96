// Requests to the test provider's service: signing, transport, the response cipher,
// the configuration check and the fallback chain.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <string_view>

#include "core/HVPage.h"
#include "core/HVServiceInterface.h"
#include "core/HVServiceQuery.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "core/StringEncryption.h"
#include "hv/bundle.h"
#include "hv/crypto.h"
#include "hv/dispatch.h"
#include "hv/host_info.h"
#include "hv/http_client.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/url.h"

namespace {

// The response header whose value `processGetResponse` compares with its own hash of the body.
constexpr const char* kHashHeader = "X-ORN-Hash";
// Markers around the session properties inside a response body; `processSessionProperties` takes
// the text between the first start marker and the next end marker.
constexpr const char* kSessionStart = "<SessionPropertiesJSON><![CDATA[";
constexpr const char* kSessionEnd = "]]></SessionPropertiesJSON>";
// Only the first 32 bytes of the secret form the key; a shorter secret is used whole.
constexpr size_t kCipherKeyLength = 32;

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  // Compares byte by byte after `tolower` on unsigned char values, so bytes above 127 are
  // case-folded without a negative argument.
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

// The answer is enciphered when the query asked for it.
bool asksForCipher(std::string_view query) { return containsIgnoringCase(query, "enc=1"); }

// Base64 of AES-256-CBC under the first 32 bytes of the secret, zero IV.
std::optional<hv::Data> decipherResponse(const hv::Data& body, const std::string& secret) {
  // The body must be base64 text; text that does not decode, or decodes to nothing, gives nullopt,
  // which callers treat as an unreadable answer.
  std::optional<hv::Data> cipher =
      hv::crypto::base64Decode(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!cipher || cipher->empty()) return std::nullopt;
  hv::Data key(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(std::min(secret.size(), kCipherKeyLength)));
  uint32_t padding = StringEncryption::kPKCS7Padding;
  // Whatever `StringEncryption::decrypt` yields is returned; callers keep the raw body when it is
  // nullopt.
  return StringEncryption().decrypt(*cipher, key, padding);
}

// Bad or unsupported URLs fail the same way on every host, so the chains stop on them instead of
// retrying.
bool isLocalURLError(const hv::Error& error) {
  return hv::isHttpError(error, hv::HttpError::BadUrl) || hv::isHttpError(error, hv::HttpError::UnsupportedUrl);
}

}  // namespace

// An injected `secretSource_` takes precedence over the shipped secret; nullopt from either means
// the request is neither signed nor sent.
std::optional<std::string> HVServiceInterface::secret(std::string_view key) const {
  if (secretSource_) return secretSource_(key);
  return HVSettings::settings().shippedSecret(key);
}

// ---- the configuration ------------------------------------------------------------------------

std::optional<hv::Dictionary> HVServiceInterface::getConfiguration() {
  HVLOG_INFO("getConfiguration called");
  // `configurationParams` returns nullopt when `configURL_` is missing or empty, which is why
  // dereferencing `configURL_` below is reached only once it is set.
  std::optional<hv::Dictionary> params = configurationParams();
  if (!params) return std::nullopt;
  return requestFromServerFor("GET", *params, *configURL_, std::nullopt);
}

void HVServiceInterface::getConfigurationInBackground(ConfigurationAnswer done) {
  HVLOG_INFO("getConfiguration called");
  std::optional<hv::Dictionary> params = configurationParams();
  // The checks match `getConfiguration`; a missing URL or a missing secret both end in the posted
  // nullopt answer below.
  std::optional<SignedRequest> request = params ? signRequest("GET", *params, *configURL_, std::nullopt) : std::nullopt;
  if (!request) {
    // Answered from the loop, as a fetch that ran would be.
    hv::RunLoop::main().post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  runChainInBackground("GET", request->url, request->query, request->body, Chain::Configuration, std::move(done));
}

std::optional<hv::Dictionary> HVServiceInterface::configurationParams() {
  if (!configURL_ || configURL_->empty()) {
    HVLOG_ERROR("No configuration URL: the configuration was not requested");
    return std::nullopt;
  }
  hv::Dictionary params;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) params.set(key, hv::Value(*value));
  };
  // Upper-case `Params` comes from `paramString_`; the lower-case `params` key below comes from
  // the override `params_` and is sent beside it.
  put("Params", paramString_);
  put("AgentIdentifier", agentIdentifier_);
  put("Environment", environment_);
  put("Programid", program_);
  put("Language", language_);
  put("Institutionid", institution_);
  put("Candidateid", candidate_);
  put("Version", version_);
  put("Fingerprint", fingerprint_);
  // `IsUpgrade` is sent only when set, as the string "1".
  if (isUpgrade_) params.set("IsUpgrade", "1");
  // `HTMLEnc` and `Enc` are always sent; when `Enc` contains "enc=1" in any case, the answer is
  // expected to be enciphered.
  params.set("HTMLEnc", HTMLEnc());
  params.set("Enc", Enc_);
  put("Institutioncode", institutionCode_);
  if (params_) {
    HVLOG_INFO("paramsOverride {}", *params_);
    params.set("params", *params_);
  }
  return params;
}

std::optional<hv::Dictionary> HVServiceInterface::getRequestFromServer(const hv::Dictionary& params,
                                                                       const std::string& url) {
  return requestFromServerFor("GET", params, url, std::nullopt);
}

std::optional<hv::Dictionary> HVServiceInterface::sendRequestToServer(const hv::Dictionary& params,
                                                                      const std::string& url,
                                                                      const std::optional<hv::Dictionary>& postParams) {
  return requestFromServerFor("POST", params, url, postParams);
}

void HVServiceInterface::sendRequestToCEPServer(const hv::Dictionary& params, const std::string& url,
                                                const std::string& reportCEPError) {
  requestFromCEPServerFor("POST", params, url, reportCEPError);
}

// ---- signing ------------------------------------------------------------------------------------

std::string HVServiceInterface::signedQuery(const hv::Dictionary& params, const std::string& key) const {
  // Any old `sc` is removed first so it never enters the signed text; the signature is the SHA-1
  // of the URL-encoded parameters followed by the secret.
  hv::Dictionary signedParams = params;
  signedParams.remove("sc");
  std::string signedText = dictext::urlEncodedString(signedParams) + key;
  signedParams.set("sc", nb::sha1(signedText));
  // The query sent is rendered by a different helper from the one that produced the signed text,
  // with `sc` now included.
  return dictext::parameterStringForFileSync(signedParams);
}

std::optional<HVServiceInterface::SignedRequest> HVServiceInterface::signRequest(
    const std::string& method, const hv::Dictionary& params, const std::string& url,
    const std::optional<hv::Dictionary>& postParams) {
  std::optional<std::string> key = secret(HVSettings::kSharedSecretKey);
  if (!key) {
    HVLOG_ERROR("No shared secret for the service: the request to {} is not sent", url);
    return std::nullopt;
  }
  // The body stays empty unless this is a POST with non-empty form parameters.
  SignedRequest request{method, url, signedQuery(params, *key), {}};
  HVLOG_INFO("theURL: {}", url + "?" + request.query);

  // Each form value is converted to text and then form-encoded; names go in unchanged and pairs
  // are joined with "&".
  if (method == "POST" && postParams && !postParams->empty()) {
    for (const auto& [name, value] : *postParams) {
      std::string encoded = dictext::formValueEncode(dictext::queryText(value));
      HVLOG_INFO("POST param {}={} (base64+urlencoded)", name, encoded);
      if (!request.body.empty()) request.body += '&';
      request.body += name + "=" + encoded;
    }
    HVLOG_INFO("POST body string: {}", request.body);
  }
  return request;
}

std::optional<hv::Dictionary> HVServiceInterface::requestFromServerFor(
    const std::string& method, const hv::Dictionary& params, const std::string& url,
    const std::optional<hv::Dictionary>& postParams) {
  std::optional<SignedRequest> request = signRequest(method, params, url, postParams);
  if (!request) return std::nullopt;
  // Only the configuration fetch walks the whole chain and sets the failure flags:
  // they describe the configuration service to the settings store.
  Chain chain = (method == "GET" && configURL_ && url == *configURL_) ? Chain::Configuration : Chain::Report;
  return runChain(method, url, request->query, request->body, chain);
}

// ---- the fallback chain ---------------------------------------------------------------------------

namespace {

// `base` on the fallback domain, followed by "?".
std::optional<std::string> fallbackFormOf(const std::string& base, const std::string& domain) {
  // An empty base or domain gives nullopt, and the retry then goes to the same address.
  if (base.empty() || domain.empty()) return std::nullopt;
  std::string host = domain;
  if (host.starts_with("https://")) host = host.substr(8);
  std::optional<hv::Url> url = hv::Url::parse(base);
  // A base without an authority has no host to replace.
  if (!url || !url->hasAuthority()) return std::nullopt;
  std::optional<hv::Url> moved = url->withHost(host);
  if (!moved) {
    HVLOG_WARNING("The fallback domain is not a host name ({} characters)", host.size());
    return std::nullopt;
  }
  // The trailing "?" lets `retryURL` append the signed query directly.
  return moved->absoluteString() + "?";
}

// Where a failed exchange is tried again: on the fallback domain's form of its address
// (ending in "?") when there is one, else at the same address.
std::string retryURL(const std::optional<std::string>& fallbackForm, const std::string& requestURL,
                     const std::string& query) {
  HVLOG_INFO("Retrying the request on {}", fallbackForm ? "the fallback domain" : "the same address");
  // The fallback form already ends in "?", so the query is appended; without it the full original
  // address, query included, is reused.
  return fallbackForm ? *fallbackForm + query : requestURL;
}

}  // namespace

std::optional<std::string> HVServiceInterface::fallBackDomainURLChange() const {
  // The configuration chain's fallback is always built from `configURL_`.
  return fallbackFormOf(configURL_.value_or(""), fallBackDomain_);
}

std::optional<std::string> HVServiceInterface::httpProtocolRequest() {
  if (!configURL_ || configURL_->empty()) return std::nullopt;
  std::string text = *configURL_;
  if (text.starts_with("https://")) text.replace(0, 8, "http://");
  if (std::optional<hv::Url> url = hv::Url::parse(text); url && url->host()) httpDomain_ = *url->host();
  return text + "?";
}

std::optional<hv::Dictionary> HVServiceInterface::runChain(const std::string& method, const std::string& url,
                                                           const std::string& query, const std::string& body,
                                                           Chain chain) {
  // The first try goes to the given address, then exactly one retry follows.
  std::string requestURL = url + "?" + query;
  HVServiceResponse first = httpsRequestFromServer(method, requestURL, query, body);
  // `readExchange` sets `statusCode` only for 400–599 over https, so any other answer is final
  // here with no retry, e.g. a 200 that fails the hash check returns nullopt.
  if (!first.error && first.statusCode == 0) return std::move(first.configuration);
  // A URL that does not parse fails the same way on every host.
  if (first.error && isLocalURLError(*first.error)) return std::nullopt;

  std::string secondURL =
      retryURL(chain == Chain::Configuration ? fallBackDomainURLChange() : fallbackFormOf(url, fallBackDomain_),
               requestURL, query);
  HVServiceResponse second = httpsRequestFromServer(method, secondURL, query, body);
  // A service error on the retry gives nullopt; for the configuration chain it also sets
  // `serveError_`.
  if (second.statusCode >= 400 && second.statusCode <= 599) {
    if (chain == Chain::Configuration) serveError_ = true;
    return std::nullopt;
  }
  // A transport failure on the retry ends the report chain; the configuration chain then checks
  // whether plain http reaches the service.
  if (second.error) {
    if (chain != Chain::Configuration) return std::nullopt;
    std::optional<std::string> probeURL = httpProtocolRequest();
    if (!probeURL) return std::nullopt;
    // Only whether plain http reaches the service is wanted: the probe carries no
    // identity and its answer is not read.
    hv::HttpRequest probe = hv::HttpRequest::get(*probeURL, requestTimeout_);
    probe.headers.set("User-Agent", userAgentString());
    probe.headers.set("Content-Type", "application/json");
    hv::SystemLog::log("The URL is using HTTP: {}", *probeURL);
    hv::Result<hv::HttpResponse> answer = hv::HttpClient::shared().send(probe);
    if (answer.ok()) {
      hv::SystemLog::write("HTTP request succeeded, showing alert.");
      tlsErrorB_ = true;
    }
    return std::nullopt;
  }
  // The configuration may still be nullopt, e.g. when the retry answered but failed the hash
  // check.
  return std::move(second.configuration);
}

void HVServiceInterface::runChainInBackground(const std::string& method, const std::string& url,
                                              const std::string& query, const std::string& body, Chain chain,
                                              ConfigurationAnswer done) {
  // The same steps as runChain, each exchange's answer read on the main loop. Every way out
  // answers `done` once, the client's end included.
  auto answer = std::make_shared<ConfigurationAnswer>(std::move(done));
  auto gone = [answer] { (*answer)(std::nullopt); };
  const std::string requestURL = url + "?" + query;
  sendInBackground(
      method, requestURL, query, body,
      [this, answer, gone, method, url, query, body, chain, requestURL](const HVServiceResponse& first) {
        // Same decisions as `runChain`, taken in callbacks on the main loop after this function
        // has returned, so every value is captured by copy.
        if (!first.error && first.statusCode == 0) return (*answer)(first.configuration);
        if (first.error && isLocalURLError(*first.error)) return (*answer)(std::nullopt);
        const std::string secondURL =
            retryURL(chain == Chain::Configuration ? fallBackDomainURLChange() : fallbackFormOf(url, fallBackDomain_),
                     requestURL, query);
        sendInBackground(
            method, secondURL, query, body,
            [this, answer, chain](const HVServiceResponse& second) {
              if (second.statusCode >= 400 && second.statusCode <= 599) {
                if (chain == Chain::Configuration) serveError_ = true;
                return (*answer)(std::nullopt);
              }
              if (!second.error) return (*answer)(second.configuration);
              if (chain != Chain::Configuration) return (*answer)(std::nullopt);
              // `httpProtocolRequest` runs on the main loop here, so `httpDomain_` is written
              // there.
              std::optional<std::string> probeURL = httpProtocolRequest();
              if (!probeURL) return (*answer)(std::nullopt);
              hv::HttpRequest probe = hv::HttpRequest::get(*probeURL, requestTimeout_);
              probe.headers.set("User-Agent", userAgentString());
              probe.headers.set("Content-Type", "application/json");
              hv::SystemLog::log("The URL is using HTTP: {}", *probeURL);
              (void)hv::HttpClient::shared().sendAsync(
                  std::move(probe), hv::RunLoop::main(),
                  [this, alive = std::weak_ptr<bool>(alive_), answer](hv::Result<hv::HttpResponse> reached) {
                    // `this` is touched only while the client lives, and `answer` is called
                    // whether or not the probe got through.
                    if (reached.ok() && !alive.expired()) {
                      hv::SystemLog::write("HTTP request succeeded, showing alert.");
                      tlsErrorB_ = true;
                    }
                    (*answer)(std::nullopt);
                  });
            },
            gone);
      },
      gone);
}

void HVServiceInterface::sendRequestToServerInBackground(const hv::Dictionary& params, const std::string& url,
                                                         const std::optional<hv::Dictionary>& postParams,
                                                         std::function<void()> ended) {
  // `ended` may be empty; `end` is called exactly once on every path, always from the main loop.
  auto end = [ended = std::move(ended)] {
    if (ended) ended();
  };
  std::optional<SignedRequest> request = signRequest("POST", params, url, postParams);
  if (!request) {
    hv::RunLoop::main().post(end);
    return;
  }
  // The report chain: one retry, on the fallback domain or the same address.
  sendInBackground(
      request->method, request->url + "?" + request->query, request->query, request->body,
      [this, request = *request, end](const HVServiceResponse& first) {
        // The chain stops when the service answered with no 4xx or 5xx error, or when the URL
        // fails locally; any other outcome gets one retry, and `end` follows that retry whatever
        // it returns.
        if ((!first.error && first.statusCode == 0) || (first.error && isLocalURLError(*first.error))) return end();
        const std::string requestURL = request.url + "?" + request.query;
        sendInBackground(
            request.method, retryURL(fallbackFormOf(request.url, fallBackDomain_), requestURL, request.query),
            request.query, request.body, [end](const HVServiceResponse&) { end(); }, end);
      },
      end);
}

void HVServiceInterface::sendInBackground(const std::string& method, const std::string& url, const std::string& query,
                                          const std::string& body, std::function<void(const HVServiceResponse&)> then,
                                          std::function<void()> gone) {
  // Only a weak reference to `alive_` is held, so when the client is destroyed first, `gone` runs
  // instead of `then` and `this` is never used.
  std::weak_ptr<bool> alive = alive_;
  (void)hv::HttpClient::shared().sendAsync(exchangeRequest(method, url, body), hv::RunLoop::main(),
                                           [this, alive, method, url, query, then = std::move(then),
                                            gone = std::move(gone)](hv::Result<hv::HttpResponse> result) {
                                             if (alive.expired()) {  // the client is gone: nothing reads the answer
                                               if (gone) gone();
                                               return;
                                             }
                                             then(readExchange(method, url, query, std::move(result)));
                                           });
}

// ---- one exchange -------------------------------------------------------------------------------

hv::HttpRequest HVServiceInterface::exchangeRequest(const std::string& method, const std::string& url,
                                                    const std::string& postParams) {
  // POST sends a form content type and a body only when it is non-empty; other methods get a JSON
  // content type and no body.
  hv::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = requestTimeout_;
  if (method == "POST") {
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    if (!postParams.empty()) {
      HVLOG_INFO("POST body (URL-encoded form data): {}", postParams);
      request.body.assign(postParams.begin(), postParams.end());
    }
  } else {
    request.headers.set("Content-Type", "application/json");
  }
  request.headers.set("User-Agent", userAgentString());
  return request;
}

HVServiceResponse HVServiceInterface::httpsRequestFromServer(const std::string& method, const std::string& url,
                                                             const std::string& params, const std::string& postParams) {
  // Blocks the calling thread for up to the request time-out.
  return readExchange(method, url, params, hv::HttpClient::shared().send(exchangeRequest(method, url, postParams)));
}

HVServiceResponse HVServiceInterface::readExchange(const std::string& method, const std::string& url,
                                                   const std::string& params, hv::Result<hv::HttpResponse> result) {
  HVServiceResponse out;
  // On a transport failure only `error` is set; `reached` stays false and no session properties
  // are read.
  if (!result.ok()) {
    HVLOG_WARNING("The service request failed: {} ({})", result.error().description, result.error().code);
    out.error = result.error();
    return out;
  }
  out.reached = true;
  const hv::HttpResponse& response = *result;

  // The response cipher, then the session properties, once per response.
  hv::Data plain = response.body;
  bool readable = true;
  // The answer is deciphered only when the query contains "enc=1"; a missing secret or a failed
  // decipher marks it unreadable, and the raw body is then used for the session scan below.
  if (asksForCipher(params)) {
    std::optional<std::string> key = secret(HVSettings::kSharedSecretKey);
    std::optional<hv::Data> deciphered = key ? decipherResponse(response.body, *key) : std::nullopt;
    if (deciphered) {
      plain = std::move(*deciphered);
    } else {
      readable = false;
      HVLOG_WARNING("The service's answer could not be deciphered ({} bytes)", response.body.size());
    }
  }
  HVLOG_INFO("Response: status {}, {} bytes", response.status, plain.size());
  // Session properties are scanned on every answer that arrives, whatever its status.
  processSessionProperties(std::string(plain.begin(), plain.end()));

  // A non-200 answer over plain http is only logged and keeps `statusCode` at 0, so the chains do
  // not retry it; over https only 400–599 is recorded.
  if (response.status != 200) {
    if (url.starts_with("http://")) {
      hv::SystemLog::log("The URL is using HTTP: {}", url);
      return out;
    }
    if (response.status >= 400 && response.status <= 599) out.statusCode = response.status;
    return out;
  }
  // A configuration is read only from a readable 200 answer to a GET.
  if (method == "GET" && readable)
    out.configuration = processGetResponse(plain, response.headers.get(kHashHeader), url);
  return out;
}

// ---- the configuration check --------------------------------------------------------------------

std::optional<hv::Dictionary> HVServiceInterface::processGetResponse(const hv::Data& body,
                                                                     const std::optional<std::string>& hashHeader,
                                                                     const std::string& requestURL) {
  // The body must parse as a property list dictionary before the hash is checked.
  hv::Result<hv::Value> parsed = hv::Value::fromPropertyList(body);
  if (!parsed.ok() || !parsed->isDictionary()) {
    HVLOG_WARNING("The service's answer is not a property list dictionary ({} bytes)", body.size());
    return std::nullopt;
  }
  // Plain http is logged but checked like https: without the hash anyone on the path
  // could hand the program its configuration.
  if (requestURL.starts_with("http://")) hv::SystemLog::log("The URL is using HTTP: {}", requestURL);
  // The expected hash is the SHA-1 of the base64 body plus `Salt_`, taken over the deciphered body
  // when there was a cipher; a missing header rejects the answer, and the comparison runs in
  // constant time.
  std::string expected = nb::sha1(hv::crypto::base64Encode(hv::crypto::ByteView(body)) + Salt_);
  if (!hashHeader || !hv::crypto::constantTimeEquals(expected, *hashHeader)) return std::nullopt;

  hv::Dictionary configuration = std::move(*parsed->asDictionary());
  // Local identity fields are added on top, replacing any of the same keys in the service's
  // answer.
  addPropertiesToResponse(configuration);
  return configuration;
}

void HVServiceInterface::addPropertiesToResponse(hv::Dictionary& response) const {
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) response.set(key, hv::Value(*value));
  };
  put("Programid", program_);
  put("Environment", environment_);
  put("Institutionid", institution_);
  put("Candidateid", candidate_);
  put("Institutioncode", institutionCode_);
  put("Language", language_);
  put("Version", version_);
  put("Fingerprint", fingerprint_);
  // Here `IsUpgrade` is a boolean true, while the query sends it as the string "1".
  if (isUpgrade_) response.set("IsUpgrade", true);
}

// ---- session properties ---------------------------------------------------------------------------

void HVServiceInterface::processSessionProperties(const std::string& responseText) {
  // Only the first block is used; a start marker without a later end marker leaves the session
  // properties untouched.
  size_t start = responseText.find(kSessionStart);
  if (start == std::string::npos) return;
  start += std::string_view(kSessionStart).size();
  size_t end = responseText.find(kSessionEnd, start);
  if (end == std::string::npos) return;
  std::string text = responseText.substr(start, end - start);
  try {
    // An injected `sessionHandler_` replaces the page path; exceptions from either path are logged
    // and go no further.
    if (sessionHandler_) {
      sessionHandler_(text);
    } else {
      // The page's own object keeps what it is given; a new one only when no page
      // exists yet.
      std::shared_ptr<HVPage> page = HVPage::current();
      if (!page) page = HVPage::makeNew();
      if (page) page->setSessionProperties(text);
    }
  } catch (const std::exception& e) {
    HVLOG_ERROR("Exception in setSessionProperties: {}", e.what());
  }
}

// ---- CEP reports ------------------------------------------------------------------------------------

void HVServiceInterface::requestFromCEPServerFor(const std::string& method, const hv::Dictionary& params,
                                                 const std::string& url, const std::string& reportCEPError) {
  // CEP reports are signed with their own secret; without it nothing is sent.
  std::optional<std::string> key = secret(HVSettings::kCEPSecretKey);
  if (!key) {
    HVLOG_ERROR("No CEP secret for the service: the report to {} is not sent", url);
    return;
  }
  std::string query = signedQuery(params, *key);
  hv::HttpRequest request;
  request.method = method;
  request.url = url + "?" + query;
  request.timeout = requestTimeout_;
  request.headers.set("Content-Type", "application/json");
  request.headers.set("User-Agent", userAgentString());
  request.body.assign(reportCEPError.begin(), reportCEPError.end());
  // The query carries the page's token: the log names the address and sizes only.
  hv::SystemLog::log("Request = {} {} ({} query bytes, {} body bytes)", method, url, query.size(),
                     reportCEPError.size());
  // The send runs on the reports queue, so this returns at once; the answer is only logged and is
  // not scanned for session properties.
  onReportsQueue([request = std::move(request), key = *key, query] {
    hv::Result<hv::HttpResponse> result = hv::HttpClient::shared().send(request);
    if (!result.ok()) {
      HVLOG_WARNING("The CEP report failed: {} ({})", result.error().description, result.error().code);
      return;
    }
    hv::Data plain = result->body;
    // The same "enc=1" rule as `readExchange`, applied to this report's own query.
    if (asksForCipher(query)) {
      if (std::optional<hv::Data> deciphered = decipherResponse(result->body, key))
        plain = std::move(*deciphered);
      else
        HVLOG_WARNING("The CEP answer could not be deciphered ({} bytes)", result->body.size());
    }
    hv::SystemLog::log("Response String ({} characters)", plain.size());
    hv::SystemLog::log("Response Data ({} bytes, status {})", result->body.size(), result->status);
  });
}

// ---- reports ------------------------------------------------------------------------------------

namespace {

// One counter shared by every instance; `onReportsQueue` raises it before queuing and lowers it
// after the send has run.
std::atomic<int>& reportsCount() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace

void HVServiceInterface::onReportsQueue(std::function<void()> send) {
  // Created once as a serial queue, so reports go out one at a time in the order they were queued;
  // the heap pointer is never deleted.
  static const std::shared_ptr<hv::DispatchQueue>* queue =
      new std::shared_ptr<hv::DispatchQueue>(hv::DispatchQueue::createSerial("HVServiceInterface.reports"));
  ++reportsCount();
  (*queue)->async([send = std::move(send)] {
    // Exceptions are caught so the count is always lowered, which keeps `finishReports` from
    // waiting on a report that has ended.
    try {
      send();
    } catch (const std::exception& e) {
      HVLOG_ERROR("A report was not sent: {}", e.what());
    }
    --reportsCount();
  });
}

int HVServiceInterface::reportsUnderWay() { return reportsCount().load(); }

// Runs the main loop until no report is left or the bound has passed, e.g. three reports with a
// time-out of 10 give 3 × (2 × 10 + 1) = 63.
void HVServiceInterface::finishReports() {
  const int underWay = reportsCount().load();
  if (underWay == 0) return;
  HVLOG_INFO("Waiting for {} reports under way", underWay);
  // Each report's exchange and its retry within the time-out, one report after the other.
  const double bound = underWay * (2 * sharedInstance().requestTimeout() + 1);
  if (!hv::RunLoop::main().runUntil([] { return reportsCount().load() == 0; }, bound))
    HVLOG_WARNING("{} reports still under way", reportsCount().load());
}

void HVServiceInterface::sendReport(const SignedRequest& request) {
  // The exchange is built here, on the caller's thread, and only the sending happens on the queue.
  const std::string first = request.url + "?" + request.query;
  hv::HttpRequest exchange = exchangeRequest(request.method, first, request.body);
  const std::optional<std::string> fallback = fallbackFormOf(request.url, fallBackDomain_);
  // What the answers carry (the session properties) is read on the main loop, while the
  // client lives.
  auto read = [this, alive = std::weak_ptr<bool>(alive_), method = request.method, query = request.query](
                  const std::string& url, hv::Result<hv::HttpResponse> result) {
    hv::RunLoop::main().post([this, alive, method, query, url, result = std::move(result)]() mutable {
      if (!alive.expired()) (void)readExchange(method, url, query, std::move(result));
    });
  };
  onReportsQueue([exchange = std::move(exchange), fallback, first, query = request.query, read]() mutable {
    hv::Result<hv::HttpResponse> answer = hv::HttpClient::shared().send(exchange);
    // The report chain: one retry, on the fallback domain or the same address, after a
    // transport failure or a service error over https.
    const bool again = answer.ok() ? answer->status >= 400 && answer->status <= 599 && !first.starts_with("http://")
                                   : !isLocalURLError(answer.error());
    read(first, std::move(answer));
    if (!again) return;
    exchange.url = retryURL(fallback, first, query);
    std::string second = exchange.url;
    read(second, hv::HttpClient::shared().send(exchange));
  });
}

// ---- User-Agent ---------------------------------------------------------------------------------------

std::string HVServiceInterface::userAgentString() const {
  // Major version 10 gives "MacOSX 10.x", 11 and above give "MacOS n", anything else gives
  // "(null)"; a missing bundle version is also written as "(null)".
  hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  std::string platform;
  if (os.major == 10)
    platform = fmt::format("MacOSX {}.{}", os.major, os.minor);
  else if (os.major >= 11)
    platform = fmt::format("MacOS {}", os.major);
  else
    platform = "(null)";
  HVLOG_INFO("GetOSPlatform called: {}", platform);
  return fmt::format("Halvane/{}/MacOSXDHV/{}", hv::Bundle::main().shortVersionString().value_or("(null)"), platform);
}
