// Whether a call failed for want of descriptors or memory: a passing shortage, after which
// the same question may be asked again, unlike a refusal or an absence.
#pragma once

#include <cerrno>

namespace hv {

inline bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

}  // namespace hv
