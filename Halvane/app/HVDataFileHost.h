// The browser's pieces of the exam's data-file download: its progress window and the
// process-wide browser window it hides while the download runs.
#pragma once

#include "services/HVDataFileService.h"

HVDataFileService::Host HVDataFileServiceHost();
