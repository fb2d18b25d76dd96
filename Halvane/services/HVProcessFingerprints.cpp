// Fingerprints of a running program's executable: the SHA-256 of its file and the hash of
// its code signature. A name that no running process has gives no value at all.
#include <fmt/format.h>

#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/code_signing.h"
#include "hv/process_table.h"
#include "services/HVSystemPageServices.h"

namespace {

std::optional<std::string> executablePathOf(const std::string& name) {
  for (const hv::ProcessEntry& entry : hv::ProcessTable::all())
    if (entry.name == name && !entry.executablePath.empty()) return entry.executablePath;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HVSystemPageServices::getProcessHash(const std::string& process) {
  std::optional<std::string> path = executablePathOf(process);
  if (!path) return std::nullopt;
  return nb::fileSha256(*path);
}

std::string HVSystemPageServices::getCandidateCDHash(const std::string& path) {
  hv::Result<hv::SigningInformation> info = hv::CodeSigning::shared().signingInformation(path);
  if (!info.ok()) {
    HVLOG_ERROR("SecCodeCopySigningInformation failed with error: {}", info.error().code);
    return {};
  }
  if (!info->cdhashesFull) {
    HVLOG_ERROR("getCandidateCDHash failed");
    return {};
  }
  const std::vector<hv::Data>& hashes = *info->cdhashesFull;
  if (hashes.empty() || hashes.size() > 2) return {};
  const hv::Data& chosen = hashes.size() == 1 ? hashes[0] : hashes[1];
  // A hash shorter than a full SHA-256 is no full hash: nothing is read past its end.
  if (chosen.size() < 32) return {};
  std::string hex;
  for (size_t i = 0; i < 32; ++i) hex += fmt::format("{:02x}", chosen[i]);
  return hex;
}

std::optional<std::string> HVSystemPageServices::getProcessCandidateCDHashFull(const std::string& process) {
  std::optional<std::string> path = executablePathOf(process);
  if (!path) return std::nullopt;
  return getCandidateCDHash(*path);
}
