// The page's audio types and qualities, and the format each pair records in.
#pragma once

#include <cstdint>
#include <string>

// What a new recording is made of (the recorder copies it).
struct HVAudioFormatDescription {
  std::string format;  // file extension: "wav", "aiff", "mp4" (the recorder also takes "mp3")
  double sampleRate = 0;
  uint32_t bitsPerChannel = 0;  // 0 for compressed formats
  uint32_t numberChannels = 0;
  uint32_t bitRate = 0;  // 0: the encoder's default

  bool operator==(const HVAudioFormatDescription&) const = default;
};

namespace HVAudioFormats {

// "wav" for type 0, "aiff" for type 6, "mp4" for every other type.
std::string fileExtensionForAudioType(uint32_t type);
// How many qualities a type has; a quality is valid below it.
uint32_t qualityCountForAudioType(uint32_t type);
// The format table's row for a type and a valid quality (types 9 and above, and
// qualities past the row, give zeros).
HVAudioFormatDescription formatForAudioType(uint32_t type, uint32_t quality);

}  // namespace HVAudioFormats
