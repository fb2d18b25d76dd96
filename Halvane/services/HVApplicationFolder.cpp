/*
 * Opens Application Support, then its "ORN" child through that descriptor, passing `create` to
 * both and `mode` only to the child.
 */
#include "services/HVApplicationFolder.h"

#include "hv/paths.h"

namespace HVApplicationFolder {

hv::Result<hv::DirectoryBeneath> open(bool create, mode_t mode) {
  const hv::Result<hv::DirectoryBeneath> support = hv::DirectoryBeneath::open(hv::Paths::applicationSupport(), create);
  if (!support) return support.error();
  return support->openDirectory("ORN", create, mode);
}

}  // namespace HVApplicationFolder
