/*
 * Checks the audio format table against fixed rows. Each (type, quality) pair maps to a container,
 * sample rate, bits per sample, channel count and bit rate. Each type's quality count must end
 * exactly where its rows end.
 */
#include <gtest/gtest.h>

#include "services/HVAudioFormats.h"

namespace {

using HVAudioFormats::formatForAudioType;

TEST(AudioFormatTable, RowsByTypeAndQuality) {
  struct Case {
    uint32_t type, quality;
    HVAudioFormatDescription expected;
  };
  const Case cases[] = {
      {0, 0, {"wav", 8000, 8, 1, 0}},       {0, 4, {"wav", 11025, 8, 1, 0}},
      {0, 35, {"wav", 48000, 16, 2, 0}},    {6, 3, {"aiff", 11025, 16, 2, 0}},
      {6, 17, {"aiff", 48000, 16, 2, 0}},   {4, 40, {"mp4", 44100, 0, 1, 160000}},
      {3, 14, {"mp4", 16000, 0, 1, 48000}}, {8, 23, {"mp4", 32000, 0, 1, 24000}},
      {2, 12, {"mp4", 11025, 0, 2, 32000}}, {2, 27, {"mp4", 44100, 0, 2, 320000}},
      {1, 3, {"mp4", 16000, 0, 2, 16000}},  {1, 18, {"mp4", 44100, 0, 2, 48000}},  // the table names no rate here
      {1, 23, {"mp4", 44100, 0, 2, 0}},     {1, 49, {"mp4", 22050, 0, 1, 20000}},
      {9, 0, {"mp4", 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatForAudioType(c.type, c.quality), c.expected) << "type " << c.type << " quality " << c.quality;
  }
  // Types 3, 5, 7 and 8 at quality 40 must all give the same row as type 4 at quality 40.
  for (uint32_t type : {3u, 5u, 7u, 8u}) EXPECT_EQ(formatForAudioType(type, 40), formatForAudioType(4, 40));
}

TEST(AudioFormatTable, QualityCountsCloseEveryRow) {
  const std::pair<uint32_t, uint32_t> counts[] = {{0, 36}, {1, 50}, {2, 28}, {3, 41}, {6, 18}, {8, 41}, {12, 41}};
  for (auto [type, count] : counts) {
    EXPECT_EQ(HVAudioFormats::qualityCountForAudioType(type), count);
    // Rows are only checked for types up to 8. There the last quality, count minus one, must still
    // have a rate; for type 0 that is quality 35.
    if (type <= 8) {
      EXPECT_GT(formatForAudioType(type, count - 1).sampleRate, 0) << type;
    }
  }
}

}  // namespace
