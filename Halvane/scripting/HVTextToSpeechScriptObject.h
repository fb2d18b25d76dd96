// The speech object as the legacy view's window object "TextToSpeech".
#pragma once

#include <memory>

#include "hv/legacy_web_view.h"
#include "services/HVJavaScriptTextToSpeech.h"

// Window-script object for speech calls; exposedMethods and invokeMethod below are its only
// overrides.
class HVTextToSpeechScriptObject : public hv::WindowScriptObject {
 public:
  explicit HVTextToSpeechScriptObject(std::shared_ptr<HVJavaScriptTextToSpeech> speech) : speech_(std::move(speech)) {}
  std::vector<std::string> exposedMethods() const override;
  hv::Value invokeMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo& frame) override;

 private:
  // Every call dispatches through this shared service.
  std::shared_ptr<HVJavaScriptTextToSpeech> speech_;
};
