// The code signature of an executable file. Linux executables carry none, so the standard
// implementation answers "not signed" unless the desktop (or a test) gave a file its
// signing information. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/installable.h"
#include "hv/value.h"

namespace hv {

// The status code of a file without a signature.
constexpr long kCodeSigningUnsigned = -67062;

struct SigningInformation {
  // The full code-directory hashes, in the signature's order; nothing when absent.
  std::optional<std::vector<Data>> cdhashesFull;
};

class CodeSigning : public Installable<CodeSigning> {
 public:
  virtual ~CodeSigning() = default;

  // An error carries the status code.
  virtual Result<SigningInformation> signingInformation(const std::string& path) const;

  // ---- the standard implementation's state
  void setSigningInformation(const std::string& path, SigningInformation info);
  void reset();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SigningInformation> signed_;
};

}  // namespace hv
