#include "services/HVPageMediaCalls.h"

#include "core/HVSettings.h"

HVPageMediaCalls::HVPageMediaCalls()
    : printing_([] { return HVSettings::settings().downloadAndPrintEnabled(); }) {}

void HVPageMediaCalls::install() {
  HVPageServices services = HVPageServices::installed();
  services.media = std::make_shared<HVPageMediaCalls>();
  HVPageServices::install(std::move(services));
}

int64_t HVPageMediaCalls::startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume, int64_t volume) {
  auto unsignedOrMax = [](int64_t v) { return v < 0 || v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); };
  return audio_.startRecordingUsingType(unsignedOrMax(type), unsignedOrMax(quality), static_cast<int32_t>(defaultVolume),
                                        static_cast<int32_t>(volume));
}
