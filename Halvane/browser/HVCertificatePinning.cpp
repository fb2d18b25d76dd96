/*
 * Checks a server's leaf public key against the hex keys the settings list for each host.
 * checkCertificateForRequest fetches the chain on a global dispatch queue while the current run
 * loop spins, then passes the result to matchesPins. pinsRefuse runs the same comparison, but only
 * for hosts that have keys. matchesPins overwrites the issuer name on every call and records the
 * keys of a mismatch until reset() clears them; the probe it relies on can be replaced through
 * setProbe, which has its own mutex.
 */
#include "browser/HVCertificatePinning.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/dispatch.h"
#include "hv/run_loop.h"
#include "hv/server_trust.h"
#include "hv/strings.h"
#include "hv/system_log.h"

namespace {

std::mutex& probeMutex() {
  static auto* m = new std::mutex;
  return *m;
}
HVCertificatePinning::Probe& installedProbe() {
  static auto* p = new HVCertificatePinning::Probe;
  return *p;
}

// What the probe's worker hands back to the waiting decision.
struct ProbeOutcome {
  // Guards result between the worker that writes it and the decision that moves it out; done lets
  // the run loop poll for completion without taking the lock.
  std::mutex mutex;
  std::atomic<bool> done{false};
  std::optional<hv::Result<hv::ServerTrust>> result;
};

std::string joined(const std::vector<std::string>& keys) {
  std::string text = "(";
  // For {"A1", "B2"} the text is "(A1, B2)"; an empty list gives "()".
  for (size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + keys[i];
  return text + ")";
}

}  // namespace

HVCertificatePinning& HVCertificatePinning::shared() {
  static auto* pinning = new HVCertificatePinning;
  return *pinning;
}

void HVCertificatePinning::setProbe(Probe probe) {
  std::lock_guard lock(probeMutex());
  installedProbe() = std::move(probe);
}

void HVCertificatePinning::reset() {
  issuerName_.clear();
  retrievedKey_.clear();
  expectedKey_.clear();
}

std::string HVCertificatePinning::hexKey(const hv::Data& key) {
  std::string hex;
  hex.reserve(key.size() * 2);
  // Two upper-case hex digits per byte, so the bytes 0x0A, 0xFF give "0AFF", the form the
  // configured keys are compared in.
  for (uint8_t byte : key) hex += fmt::format("{:02X}", byte);
  return hex;
}

std::vector<std::string> HVCertificatePinning::pinsForHost(const std::string& lowerHost) {
  std::vector<std::string> keys;
  const hv::Value pins = HVSettings::settings().PublicKeys();
  const hv::Value& list = pins[lowerHost];
  // A host with no entry, an entry that is not an array, or items that are not strings contribute
  // no keys.
  if (const hv::Array* array = list.asArray())
    for (const hv::Value& key : *array)
      if (const std::string* text = key.asString()) keys.push_back(*text);
  return keys;
}

bool HVCertificatePinning::matchesPins(const hv::ServerTrust& trust, const std::string& lowerHost) {
  issuerName_ = trust.leafIssuerCommonName();
  std::string serverKey;
  if (trust.chain.empty()) {
    HVLOG_INFO("Error while getting the PublicKey from Request Certificate");
  } else {
    hv::Data key = trust.leafPublicKey();
    if (key.empty())
      HVLOG_INFO("error while geting NSData value from Publickey: {}", "the certificate's key cannot be read");
    serverKey = hexKey(key);
  }
  const std::vector<std::string> keys = pinsForHost(lowerHost);
  HVLOG_INFO("Public keys for domain '{}': {}", lowerHost, joined(keys));
  // With no configured keys the loop never runs and the result stays true.
  bool ok = true;
  bool matched = false;
  for (const std::string& configured : keys) {
    HVLOG_INFO("Comparing Public key from request '{}' with Public key from config '{}'", serverKey, configured);
    // A key that could not be read matches nothing.
    if (!serverKey.empty() && configured == serverKey) {
      ok = true;
      matched = true;
      break;
    }
    // Only the first mismatching server key is kept, while expectedKey_ ends as the last
    // configured key compared, because without a match the loop visits every key.
    if (retrievedKey_.empty()) retrievedKey_ = serverKey;
    expectedKey_ = configured;
    ok = false;
  }
  HVLOG_INFO("Public key match result: {}", matched ? "YES" : "NO");
  return ok;
}

bool HVCertificatePinning::pinsRefuse(const hv::ServerTrust& trust, const std::string& lowerHost) {
  return !pinsForHost(lowerHost).empty() && !matchesPins(trust, lowerHost);
}

HVPinCheck HVCertificatePinning::checkCertificateForRequest(const hv::URLRequest& request) {
  HVPinCheck check;
  std::optional<hv::Url> url = request.URL();
  check.checkedHost = url && url->host() ? hv::lowered(*url->host()) : std::string();
  if (check.checkedHost.empty()) return check;
  const std::string scheme = url->schemeLower();
  if (scheme != "https") return check;  // plain http is not pinned; other schemes not probed

  Probe probe;
  {
    std::lock_guard lock(probeMutex());
    probe = installedProbe();
  }
  // An empty installed probe means the platform's TLS probe.
  if (!probe) probe = hv::probeServerTrust;
  auto outcome = std::make_shared<ProbeOutcome>();
  const std::string host = check.checkedHost;
  const int port = url->port().value_or(443);
  // The worker captures its own copy of the shared outcome, so the object stays alive even when
  // the wait below gives up first and this call returns.
  hv::DispatchQueue::global()->async([outcome, probe, host, port] {
    hv::Result<hv::ServerTrust> result = probe(host, port, kProbeTimeout);
    std::lock_guard lock(outcome->mutex);
    outcome->result.emplace(std::move(result));
    outcome->done = true;
  });
  // Waits two seconds beyond the probe's own timeout; if the worker has not stored its answer by
  // then, result below stays empty.
  hv::RunLoop::current().runUntil([&] { return outcome->done.load(); }, kProbeTimeout + 2);

  std::optional<hv::Result<hv::ServerTrust>> result;
  {
    std::lock_guard lock(outcome->mutex);
    result = std::move(outcome->result);
  }
  // No answer in time, or a failed probe, leaves certificateOK at its default of true.
  if (!result) {
    hv::SystemLog::log("{}", "The certificate probe did not answer in time");
    return check;
  }
  if (!result->ok()) {
    hv::SystemLog::log("{}", result->error().description);
    return check;
  }
  check.certificateOK = matchesPins(**result, check.checkedHost);
  return check;
}
