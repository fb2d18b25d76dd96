// The watchers a page's error-callback registration starts, in their order: microphone
// volume, keyboard and mouse switch, input devices, hot keys. Each starts once per process,
// however often the page registers.
#pragma once

namespace HVErrorWatchers {
void startAll();
}
