// The application's folder, "~/Library/Application Support/ORN", which the launched
// application owns and may put anything in, a link in its own place too.
#pragma once

#include <sys/types.h>

#include "hv/directory_beneath.h"

namespace HVApplicationFolder {

// The folder held open, reached from the user's "Application Support" without following a
// link at its own name: a link there is refused (ELOOP), so the backups and restore records
// kept there are never written, read or removed elsewhere. With `create`, made (`mode`) when
// missing.
hv::Result<hv::DirectoryBeneath> open(bool create, mode_t mode = 0755);

}  // namespace HVApplicationFolder
