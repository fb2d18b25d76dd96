/*
 * Holds signing information per code path in a mutex-guarded map filled by setSigningInformation.
 * Looking up an unknown path returns a kCodeSigningUnsigned error, and reset empties the map.
 */
#include "hv/code_signing.h"

namespace hv {

Result<SigningInformation> CodeSigning::signingInformation(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = signed_.find(path);
  if (found == signed_.end()) return Error{"CodeSigning", kCodeSigningUnsigned, "code object is not signed at all"};
  return found->second;
}

void CodeSigning::setSigningInformation(const std::string& path, SigningInformation info) {
  std::lock_guard lock(mutex_);
  signed_[path] = std::move(info);
}

void CodeSigning::reset() {
  std::lock_guard lock(mutex_);
  signed_.clear();
}

}  // namespace hv
