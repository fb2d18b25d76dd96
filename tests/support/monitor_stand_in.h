// The monitor stand-in of the browser's tests: a shell script the launch agent starts with
// the browser handed over ("-browserPid" pid "-browserStart" start), which says that it
// watches that browser, as the real monitor does, and ends.
#pragma once

#include <string>
#include <string_view>

namespace hvtest {

// `before`: shell lines run first (a record of the start, say).
inline std::string monitorStandInScript(std::string_view before = "") {
  return "#!/bin/sh\n" + std::string(before) +
         "orn=\"$HOME/Library/Application Support/ORN\"\n"
         "mkdir -p \"$orn\" && printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<plist version=\"1.0\"><dict>"
         "<key>BrowserProcessIdentifier</key><integer>%s</integer>"
         "<key>BrowserProcessStartTime</key><integer>%s</integer></dict></plist>\\n' \"$2\" \"$4\" "
         "> \"$orn/.watching.tmp\" && mv \"$orn/.watching.tmp\" \"$orn/HVMonitorWatching.plist\"\n";
}

}  // namespace hvtest
