// The program's initial log ("ORN HV Init.log" in the current home's logs folder), read
// by tests that check what was logged.
#pragma once

#include <string>

#include "hv/files.h"
#include "hv/log_write_buffer.h"
#include "hv/paths.h"

namespace hvtest {

// Its text as logged so far (buffered lines are flushed first); "" when there is none.
inline std::string initLogText() {
  hv::LogWriteBuffer::flushAll();
  hv::Result<std::string> text = hv::files::readText(hv::Paths::join(hv::Paths::logs(), "ORN HV Init.log"));
  return text.ok() ? *text : std::string();
}

}  // namespace hvtest
