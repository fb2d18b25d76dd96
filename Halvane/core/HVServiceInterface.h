// The program's one client of the test provider's service: it holds the launch
// identity that the settings store fills while it loads, and fetches the remote
// configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hv/value.h"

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

  // ---- configuration fetch ----------------------------------------------------------------
  // The checked configuration (with the identity keys added), or nothing; on failure
  // serverError()/tlsError() tell what the fallback chain found.
  virtual std::optional<hv::Dictionary> getConfiguration();
  bool serverError() const { return serveError_; }
  bool tlsError() const { return tlsErrorB_; }
  const std::string& getDomain() const { return httpDomain_; }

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
};
