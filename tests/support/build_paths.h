// Where the tests find the source tree and the built programs.
// The folders are compiled into one file only (build_paths.cpp), so every other test source
// is the same in any clone and a fresh clone's build takes it from the compiler cache.
#pragma once

namespace hv::test {
const char* sourceDir();
const char* buildDir();
}  // namespace hv::test

#define HV_SOURCE_DIR (::hv::test::sourceDir())
#define HV_BUILD_DIR (::hv::test::buildDir())
