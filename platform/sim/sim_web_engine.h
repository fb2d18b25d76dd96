// The simulated web engine behind hv::sim::WebEngineDriver.
#pragma once

#include <memory>

#include "hv/web_engine.h"

namespace hv::sim {

std::unique_ptr<WebEngine> makeSimWebEngine(WebEngineClient& client, const WebEngineSettings& settings);

}  // namespace hv::sim
