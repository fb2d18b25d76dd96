// Finding a function in a shared library by its exported name. Symbol names are given as
// the linker of the original platform spells them, with a leading underscore, which is
// dropped before the look-up.
#pragma once

#include <string>

// Opens the library (lazily, once per process) and answers the symbol's address; null when
// the library cannot be opened or has no such symbol.
void* lookupSymbolInLibrary(const std::string& libraryPath, const std::string& symbolName);
// The same, but only in a library the process has loaded already.
void* lookupSymbolInLoadedLibrary(const std::string& libraryPath, const std::string& symbolName);
