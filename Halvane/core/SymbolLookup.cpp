/*
 * Resolves a function address in a shared library through dlopen and dlsym. Both public calls
 * share one helper and differ only in the open flags; RTLD_NOLOAD makes dlopen answer only for a
 * library that is already loaded.
 */
#include "core/SymbolLookup.h"

#include <dlfcn.h>

namespace {

void* lookup(const std::string& libraryPath, const std::string& symbolName, int openFlags) {
  // An empty name would leave nothing to skip at the + 1 below.
  if (symbolName.empty()) return nullptr;
  // The handle stays open: the answered address must stay valid.
  void* library = ::dlopen(libraryPath.c_str(), openFlags);
  if (!library) return nullptr;
  // The + 1 skips the first character whatever it is.
  return ::dlsym(library, symbolName.c_str() + 1);
}

}  // namespace

void* lookupSymbolInLibrary(const std::string& libraryPath, const std::string& symbolName) {
  return lookup(libraryPath, symbolName, RTLD_LAZY);
}

void* lookupSymbolInLoadedLibrary(const std::string& libraryPath, const std::string& symbolName) {
  return lookup(libraryPath, symbolName, RTLD_LAZY | RTLD_NOLOAD);
}
