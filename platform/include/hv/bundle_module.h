// Modules in the running program's bundle (Contents/Frameworks, beside Contents/MacOS): code
// the program loads only when it needs it, with the libraries it brings.
#pragma once

#include "hv/error.h"

namespace hv {

inline constexpr const char* kBundleModuleErrorDomain = "BundleModuleErrorDomain";

// Loads the module `file` (once; it stays loaded) and answers the address of its `entry`.
// The error's description is the loader's reason, which names the module's path.
Result<void*> loadBundleModuleEntry(const char* file, const char* entry);

}  // namespace hv
