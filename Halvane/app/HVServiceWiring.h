// The one place the program puts its real services behind the seams lower layers call: the
// exit path's provider and the launch-link check, the test's page session (services/HVPageSession.h), the page's
// service families over it, the event sources its registrations start, the lid-close watcher, the dock panel and the
// channels' local servers. A seam asked for unwired ends
// the program (core/HVUnwired.h); nothing answers from a default.
#pragma once

#include "services/HVDataFileService.h"
#include "services/HVPageServices.h"

// Everything below, in order; main() calls it once before the application starts.
void HVWireServices();

// The application's own seams: the exit path's provider (the current delegate's shut-down
// sequence) and the main window's check of a "-url" launch link.
void HVInstallApplicationSeams();

class HVPageSession;

// The page's five families on their real services, over `session`.
HVPageServices HVRealPageServices(HVPageSession& session);
// The lockdown's real watchers: the lid watcher the start-up creates, the dock panel, and
// the event sources that the page's error, network and power registrations start.
void HVInstallLockdownWatchers();

// The browser's pieces of the exam's data-file download: its progress window and the
// process-wide browser window it hides while the download runs.
HVDataFileService::Host HVDataFileServiceHost();
