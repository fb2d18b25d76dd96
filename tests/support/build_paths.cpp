/*
 * Returns the folder paths compiled in through HV_SOURCE_DIR_PATH and HV_BUILD_DIR_PATH.
 */
#include "support/build_paths.h"

namespace hv::test {
const char* sourceDir() { return HV_SOURCE_DIR_PATH; }
const char* buildDir() { return HV_BUILD_DIR_PATH; }
}  // namespace hv::test
