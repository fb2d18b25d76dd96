// Toolkit and engine libraries keep caches for the life of the process: the leak checker's
// suppressions for them, for test programs that drive the real desktop and for programs
// they start on it.
#pragma once

namespace hvtest {

inline constexpr const char* kToolkitLeakSuppressions =
    "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
    "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\nleak:libwebkit2gtk\n"
    "leak:libjavascriptcoregtk\nleak:libsoup\nleak:libgnutls\nleak:libharfbuzz\nleak:libEGL\nleak:libGL\n"
    "leak:libmesa\nleak:libgallium\nleak:libLLVM\nleak:libepoxy\nleak:libatk\nleak:libdbus-1\n";

}  // namespace hvtest
