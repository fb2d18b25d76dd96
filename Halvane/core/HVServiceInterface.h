// The program's one client of the test provider's service: it holds the launch
// identity that the settings store fills while it loads, fetches the signed remote
// configuration (with its fallback chain) and sends the error reports.
//
// Every request is synchronous on the caller's thread. Secrets (the shared and CEP
// secrets, the hash salt) and response texts are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"
#include "hv/geometry.h"
#include "hv/http_client.h"
#include "hv/value.h"

// One screen as the display list describes it.
struct HVScreenFacts {
  hv::Rect frame;         // device size is frame.width x frame.height
  hv::Rect visibleFrame;  // empty: same as frame
  uint32_t displayID = 0;
  double refreshRate = 0;  // 0: unknown
  int64_t bitsPerPixel = 0;
  std::string localizedName;  // "" when the screen has none
  uint32_t modelNumber = 0;
  uint32_t vendorNumber = 0xFFFFFFFFu;  // kUnknownDisplayVendor when not known
  uint32_t serialNumber = 0;

  static constexpr uint32_t kUnknownDisplayVendor = 0xFFFFFFFFu;
};

// The first graphics accelerator of the machine: its "model" property (a string, or
// data read as UTF-8) and its "vendor-id" property bytes.
struct HVAcceleratorFacts {
  uint32_t serviceNumber = 0;
  hv::Value model;
  hv::Data vendorID;
};

// What one exchange with the service gave.
struct HVServiceResponse {
  // The checked configuration of a GET answered with 200.
  std::optional<hv::Dictionary> configuration;
  // The status when the service answered 400-599 over https, else 0.
  long statusCode = 0;
  // An HTTP response came back (any status).
  bool reached = false;
  // The transport failed (no HTTP response).
  std::optional<hv::Error> error;
};

class HVServiceInterface {
 public:
  // The shared client, created on first use. Tests may install their own.
  static HVServiceInterface& sharedInstance();
  static void setSharedInstance(std::unique_ptr<HVServiceInterface> instance);
  // Drops the shared client; the next sharedInstance() builds a new one.
  static void resetSharedInstance();

  HVServiceInterface();
  virtual ~HVServiceInterface();
  HVServiceInterface(const HVServiceInterface&) = delete;
  HVServiceInterface& operator=(const HVServiceInterface&) = delete;

  // ---- launch identity -----------------------------------------------------------------
  const std::optional<std::string>& configURL() const { return configURL_; }
  void setConfigURL(std::optional<std::string> v) { configURL_ = std::move(v); }
  const std::optional<std::string>& errorURL() const { return errorURL_; }
  void setErrorURL(std::optional<std::string> v) { errorURL_ = std::move(v); }
  const std::optional<std::string>& cepErrorURL() const { return cepErrorURL_; }
  void setCEPErrorURL(std::optional<std::string> v) { cepErrorURL_ = std::move(v); }
  const std::optional<std::string>& environment() const { return environment_; }
  void setEnvironment(std::optional<std::string> v) { environment_ = std::move(v); }
  const std::optional<std::string>& agentIdentifier() const { return agentIdentifier_; }
  void setAgentIdentifier(std::optional<std::string> v) { agentIdentifier_ = std::move(v); }
  const std::optional<std::string>& program() const { return program_; }
  void setProgram(std::optional<std::string> v) { program_ = std::move(v); }
  const std::optional<std::string>& language() const { return language_; }
  void setLanguage(std::optional<std::string> v) { language_ = std::move(v); }
  const std::optional<std::string>& institution() const { return institution_; }
  void setInstitution(std::optional<std::string> v) { institution_ = std::move(v); }
  const std::optional<std::string>& version() const { return version_; }
  void setVersion(std::optional<std::string> v) { version_ = std::move(v); }
  const std::optional<std::string>& uuid() const { return uuid_; }
  void setUUID(std::optional<std::string> v) { uuid_ = std::move(v); }
  const std::optional<std::string>& fingerPrint() const { return fingerprint_; }
  void setFingerPrint(std::optional<std::string> v) { fingerprint_ = std::move(v); }
  const std::optional<std::string>& candidate() const { return candidate_; }
  void setCandidate(std::optional<std::string> v) { candidate_ = std::move(v); }
  // Parameters override: `-params`, or the text made from an unusable `-url`.
  const std::optional<std::string>& params() const { return params_; }
  void setParams(std::optional<std::string> v) { params_ = std::move(v); }
  const std::optional<std::string>& institutionCode() const { return institutionCode_; }
  void setInstitutionCode(std::optional<std::string> v) { institutionCode_ = std::move(v); }
  bool isUpgrade() const { return isUpgrade_; }
  void setIsUpgrade(bool v) { isUpgrade_ = v; }
  // Always "0".
  std::string HTMLEnc() { return HTMLEnc_ = "0"; }
  // Response cipher switch, "1" unless the settings say otherwise.
  const std::string& Enc() const { return Enc_; }
  void setEnc(std::string v) { Enc_ = std::move(v); }
  // Salt of the configuration hash header. Never log it.
  const std::string& Salt() const { return Salt_; }
  void setSalt(std::string v) { Salt_ = std::move(v); }
  // The text after "#" of a launching link.
  void setParamString(std::optional<std::string> v) { paramString_ = std::move(v); }
  const std::optional<std::string>& getParamString() const { return paramString_; }
  // Answers the stored copy.
  const std::string& setFallBackDomain(std::string domain) {
    fallBackDomain_ = std::move(domain);
    return fallBackDomain_;
  }
  const std::string& fallBackDomain() const { return fallBackDomain_; }

  // ---- device facts and session properties (set by the browser window) ----------------------
  const std::optional<std::string>& activeMacAddress() const { return activeMacAddress_; }
  void setActiveMacAddress(std::optional<std::string> v) { activeMacAddress_ = std::move(v); }
  const std::optional<std::string>& macAddress() const { return macAddress_; }
  void setMacAddress(std::optional<std::string> v) { macAddress_ = std::move(v); }
  const std::optional<std::string>& model() const { return model_; }
  void setModel(std::optional<std::string> v) { model_ = std::move(v); }
  const std::optional<std::string>& serial() const { return serialNumber_; }
  void setSerial(std::optional<std::string> v) { serialNumber_ = std::move(v); }
  const std::optional<std::string>& halvaneType() const { return halvaneType_; }
  void setHalvaneType(std::optional<std::string> v) { halvaneType_ = std::move(v); }
  const std::optional<std::string>& halvaneVersion() const { return halvaneVersion_; }
  void setHalvaneVersion(std::optional<std::string> v) { halvaneVersion_ = std::move(v); }
  const std::optional<std::string>& systemMemory() const { return systemMemory_; }
  void setSystemMemory(std::optional<std::string> v) { systemMemory_ = std::move(v); }
  const std::optional<std::string>& osVersion() const { return osVersion_; }
  void setOSVersion(std::optional<std::string> v) { osVersion_ = std::move(v); }
  const std::optional<std::string>& networkname() const { return networkName_; }
  void setNetworkname(std::optional<std::string> v) { networkName_ = std::move(v); }
  const std::optional<std::string>& machineID() const { return machineID_; }
  void setMachineID(std::optional<std::string> v) { machineID_ = std::move(v); }
  const std::optional<std::string>& processorDetails() const { return processorDetails_; }
  void setProcessorDetails(std::optional<std::string> v) { processorDetails_ = std::move(v); }
  const std::optional<std::string>& isRemoteDesktopEnabled() const { return isRemoteDesktopEnabled_; }
  void setIsRemoteDesktopEnabled(std::optional<std::string> v) { isRemoteDesktopEnabled_ = std::move(v); }
  const std::optional<std::string>& isVirtualMachineDetected() const { return isVirtualMachine_; }
  void setIsVirtualMachineDetected(std::optional<std::string> v) { isVirtualMachine_ = std::move(v); }
  // The session property text the page set (JSON object text).
  const std::optional<std::string>& getSessionProperty() const { return getSessionProperty_; }
  void setGetSessionProperty(std::optional<std::string> v) { getSessionProperty_ = std::move(v); }

  // ---- configuration fetch ----------------------------------------------------------------
  // The checked configuration (with the identity keys added), or nothing; on failure
  // serverError()/tlsError() tell what the fallback chain found.
  virtual std::optional<hv::Dictionary> getConfiguration();
  // The same fetch with its exchanges off the calling thread, which goes on at once: the
  // configuration (or nothing) goes to `done` on the main loop once the chain has ended, also
  // when the client is gone by then (nothing).
  using ConfigurationAnswer = std::function<void(std::optional<hv::Dictionary>)>;
  virtual void getConfigurationInBackground(ConfigurationAnswer done);
  bool serverError() const { return serveError_; }
  bool tlsError() const { return tlsErrorB_; }
  const std::string& getDomain() const { return httpDomain_; }

  // ---- requests -------------------------------------------------------------------------
  // GET: the checked configuration when the URL answers one, else nothing.
  std::optional<hv::Dictionary> getRequestFromServer(const hv::Dictionary& params, const std::string& url);
  // POST with a form body (nothing for none): nothing after a successful POST too.
  std::optional<hv::Dictionary> sendRequestToServer(const hv::Dictionary& params, const std::string& url,
                                                    const std::optional<hv::Dictionary>& postParams);
  // The same POST with its retry, the exchanges off the calling thread (which goes on at
  // once) and their answers read on the main loop: for a request whose answer nobody awaits.
  // `ended` runs on the main loop once the exchanges are over (or none was sent), also when
  // the client is gone by then.
  void sendRequestToServerInBackground(const hv::Dictionary& params, const std::string& url,
                                       const std::optional<hv::Dictionary>& postParams,
                                       std::function<void()> ended = nullptr);
  // POST signed with the CEP secret, the JSON text as body; no fallback, no result. Sent on
  // the reports' queue, its answer read there.
  void sendRequestToCEPServer(const hv::Dictionary& params, const std::string& url, const std::string& reportCEPError);
  // Signs `params` (adding "sc"), sends them with the fallback chain. The checked
  // configuration for a successful GET, otherwise nothing.
  std::optional<hv::Dictionary> requestFromServerFor(const std::string& method, const hv::Dictionary& params,
                                                     const std::string& url,
                                                     const std::optional<hv::Dictionary>& postParams);
  void requestFromCEPServerFor(const std::string& method, const hv::Dictionary& params, const std::string& url,
                               const std::string& reportCEPError);
  // One exchange: `url` is the whole request URL, `params` its query text (it decides
  // whether the answer is enciphered), `postParams` the form body text.
  HVServiceResponse httpsRequestFromServer(const std::string& method, const std::string& url, const std::string& params,
                                           const std::string& postParams);

  // "Halvane/<version>/MacOSXDHV/<os>".
  std::string userAgentString() const;
  // The configuration URL on the fallback domain, followed by "?"; nothing without a
  // configuration URL, a fallback domain, or when the domain is no host.
  std::optional<std::string> fallBackDomainURLChange() const;
  // The configuration URL over plain http, followed by "?"; stores its host for the
  // TLS error text. Nothing without a configuration URL.
  std::optional<std::string> httpProtocolRequest();

  // ---- error reports ----------------------------------------------------------------------
  // A report is sent off the calling thread, which goes on at once: its exchanges, with the
  // retry, run on the reports' queue, one report after the other, and their answers are
  // read on the main loop. The end of the run waits for the reports under way
  // (finishReports).
  void reportError(const std::string& subject, bool exited);
  void reportError(const std::string& subject, const std::string& errorList, const std::string& errorType, bool exited,
                   const hv::Dictionary& info);
  void reportError(const std::string& subject, const std::string& retrievedKey, const std::string& errorList,
                   const std::string& errorType, bool exited, const hv::Dictionary& info);
  void reportError(const std::string& subject, const std::string& issuerName, const std::string& retrievedKey,
                   const std::string& errorList, const std::string& errorType, bool exited, const hv::Dictionary& info);
  void reportCEPError(const std::string& json, const std::string& applicationIdentifier, const std::string& token,
                      const std::string& languageCode, const std::string& errorType, const std::string& resultId);
  // Error and CEP reports under way in the process, from any client.
  static int reportsUnderWay();
  // Spins the main loop until the reports under way have ended, at most as long as their
  // exchanges may take (a report's two exchanges each, queued reports one after the other):
  // the end of the run that often follows a report must not come first.
  static void finishReports();

  // The session document of the reports, keys in their fixed order.
  std::optional<hv::Dictionary> sessionJson() const;
  hv::Array getDisplaysArray() const;
  // {"name", "vendor"}; both "Unknown" when no accelerator is found.
  hv::Dictionary getGPUAdapterInfo() const;
  static hv::Dictionary getDisplayInfoForScreen(const HVScreenFacts& screen, size_t index,
                                                const std::string& adapterName, const std::string& adapterVendor);
  static std::string calculateAspectRatioForWidth(int64_t width, int64_t height);

  // ---- what the client asks of its surroundings ----------------------------------------------
  // A shipped secret by its settings key (default: the settings store's).
  using SecretSource = std::function<std::optional<std::string>(std::string_view key)>;
  void setSecretSource(SecretSource source) { secretSource_ = std::move(source); }
  // Receives the session property text found in a response (default: a page script
  // object made for the purpose).
  using SessionPropertiesHandler = std::function<void(const std::string& text)>;
  void setSessionPropertiesHandler(SessionPropertiesHandler handler) { sessionHandler_ = std::move(handler); }
  // The screens, primary first (default: the desktop's), and the accelerator.
  void setScreensProvider(std::function<std::vector<HVScreenFacts>()> provider) { screens_ = std::move(provider); }
  void setAcceleratorProvider(std::function<std::optional<HVAcceleratorFacts>()> provider) {
    accelerator_ = std::move(provider);
  }
  // Seconds each exchange may take (10).
  void setRequestTimeout(double seconds) { requestTimeout_ = seconds; }
  double requestTimeout() const { return requestTimeout_; }

 protected:
  std::optional<std::string> configURL_;
  std::optional<std::string> errorURL_;
  std::optional<std::string> cepErrorURL_;
  std::optional<std::string> environment_;
  std::optional<std::string> agentIdentifier_;
  std::optional<std::string> program_;
  std::optional<std::string> language_;
  std::optional<std::string> institution_;
  std::optional<std::string> version_;
  std::optional<std::string> uuid_;
  std::optional<std::string> fingerprint_;
  std::optional<std::string> candidate_;
  std::optional<std::string> params_;
  std::string HTMLEnc_ = "0";
  std::string Enc_ = "1";
  std::optional<std::string> institutionCode_;
  bool isUpgrade_ = false;
  std::string Salt_;
  std::optional<std::string> paramString_;
  std::string fallBackDomain_;
  bool serveError_ = false;
  bool tlsErrorB_ = false;
  std::string httpDomain_;
  std::optional<std::string> activeMacAddress_;
  std::optional<std::string> macAddress_;
  std::optional<std::string> model_;
  std::optional<std::string> serialNumber_;
  std::optional<std::string> halvaneType_;
  std::optional<std::string> halvaneVersion_;
  std::optional<std::string> systemMemory_;
  std::optional<std::string> osVersion_;
  std::optional<std::string> networkName_;
  std::optional<std::string> machineID_;
  std::optional<std::string> processorDetails_;
  std::optional<std::string> isRemoteDesktopEnabled_;
  std::optional<std::string> isVirtualMachine_;
  std::optional<std::string> getSessionProperty_;

 private:
  enum class Chain { Configuration, Report };
  // A request signed and its form body made, ready for its exchanges.
  struct SignedRequest {
    std::string method;
    std::string url;
    std::string query;
    std::string body;
  };
  std::optional<SignedRequest> signRequest(const std::string& method, const hv::Dictionary& params,
                                           const std::string& url, const std::optional<hv::Dictionary>& postParams);
  hv::HttpRequest exchangeRequest(const std::string& method, const std::string& url, const std::string& postParams);
  HVServiceResponse readExchange(const std::string& method, const std::string& url, const std::string& params,
                                 hv::Result<hv::HttpResponse> result);
  // `then` gets the exchange's answer on the main loop; nothing once the client is gone
  // (`gone` runs then, when given).
  void sendInBackground(const std::string& method, const std::string& url, const std::string& query,
                        const std::string& body, std::function<void(const HVServiceResponse&)> then,
                        std::function<void()> gone = nullptr);
  std::optional<hv::Dictionary> runChain(const std::string& method, const std::string& url, const std::string& query,
                                         const std::string& body, Chain chain);
  void runChainInBackground(const std::string& method, const std::string& url, const std::string& query,
                            const std::string& body, Chain chain, ConfigurationAnswer done);
  // The configuration fetch's query, nothing without a configuration URL.
  std::optional<hv::Dictionary> configurationParams();
  std::optional<std::string> secret(std::string_view key) const;
  void processSessionProperties(const std::string& responseText);
  std::optional<hv::Dictionary> processGetResponse(const hv::Data& body, const std::optional<std::string>& hashHeader,
                                                   const std::string& requestURL);
  void addPropertiesToResponse(hv::Dictionary& response) const;
  std::string signedQuery(const hv::Dictionary& params, const std::string& secret) const;

  SecretSource secretSource_;
  SessionPropertiesHandler sessionHandler_;
  std::function<std::vector<HVScreenFacts>()> screens_;
  std::function<std::optional<HVAcceleratorFacts>()> accelerator_;
  double requestTimeout_ = 10;
  // Dropped with the client: answers that come back later read nothing of it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Sends a signed report (and its one retry) on the reports' queue; its answers are read
  // on the main loop while the client lives.
  void sendReport(const SignedRequest& request);
  // Runs a report's sending on the reports' queue, counted as under way until it is done.
  static void onReportsQueue(std::function<void()> send);
};
