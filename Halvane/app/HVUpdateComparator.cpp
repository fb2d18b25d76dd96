/*
 * Orders the bundle's short version against another by the update check's rules; a missing short
 * version counts as empty.
 */
#include "app/HVUpdateComparator.h"

#include "app/HVUpdateCheck.h"
#include "hv/bundle.h"

int HVUpdateComparator::compareVersion(const std::string&, const std::string& version) const {
  return HVUpdateCheck::compareVersions(hv::Bundle::main().shortVersionString().value_or(""), version);
}
