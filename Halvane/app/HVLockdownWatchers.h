// Puts the lockdown's real watchers behind the seams that lower layers call: the lid
// watcher the start-up creates, the dock panel, and the event sources that the page's
// error and power registrations start.
#pragma once

void HVInstallLockdownWatchers();
