#include "services/HVAudioFormats.h"

#include <array>
#include <vector>

namespace HVAudioFormats {
namespace {

constexpr std::array<double, 9> kRates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

struct Row {
  double rate;
  uint32_t channels;
  uint32_t bitRate;
};

// A run of qualities at one rate and channel count, one bit rate each.
void addRun(std::vector<Row>& rows, double rate, uint32_t channels, std::initializer_list<uint32_t> bitRates) {
  for (uint32_t bitRate : bitRates) rows.push_back({rate, channels, bitRate});
}
void addSame(std::vector<Row>& rows, size_t count, Row row) { rows.insert(rows.end(), count, row); }

// Types 3, 4, 5, 7 and 8 and above: mono AAC.
const std::vector<Row>& speechRows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r;
    addRun(r, 8000, 1, {16000, 20000, 24000});
    addRun(r, 11025, 1, {16000, 20000, 24000, 28000, 32000});
    addRun(r, 16000, 1, {16000, 20000, 24000, 28000, 32000, 40000, 48000});
    addRun(r, 22050, 1, {16000, 20000, 24000, 28000, 32000, 40000, 48000, 64000});
    addRun(r, 32000, 1, {24000, 28000, 32000, 40000, 48000, 64000, 80000, 96000});
    addRun(r, 44100, 1, {32000, 40000, 48000, 64000, 80000, 96000, 112000, 128000, 144000, 160000});
    return r;
  }();
  return rows;
}

const std::vector<Row>& type2Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r;
    addRun(r, 11025, 1, {16000, 32000});
    addRun(r, 16000, 1, {24000, 48000, 48000, 48000});
    addRun(r, 22050, 1, {24000, 32000, 40000, 48000});
    addRun(r, 44100, 1, {64000, 64000});
    addRun(r, 11025, 2, {32000});
    addRun(r, 22050, 2, {32000, 48000, 64000, 80000, 96000});
    addRun(r, 44100, 2, {128000, 128000, 128000, 160000, 192000, 224000, 256000, 256000, 320000, 320000});
    return r;
  }();
  return rows;
}

// Type 1. Qualities 18 and 19 name no rate; they record at 44100 Hz, the rate of the
// stereo rows around them.
const std::vector<Row>& type1Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r;
    addSame(r, 3, {16000, 1, 16000});
    addSame(r, 1, {16000, 2, 16000});
    addSame(r, 5, {16000, 1, 16000});
    addSame(r, 2, {24000, 2, 24000});
    addSame(r, 1, {22050, 1, 20000});
    addSame(r, 1, {22050, 1, 16000});
    addSame(r, 3, {22050, 2, 32000});
    addSame(r, 1, {24000, 1, 24000});
    addSame(r, 1, {22050, 2, 48000});
    addSame(r, 2, {44100, 2, 48000});
    addSame(r, 1, {44100, 1, 48000});
    addSame(r, 2, {22050, 1, 32000});
    addSame(r, 7, {44100, 2, 0});
    addSame(r, 3, {44100, 2, 64000});
    addSame(r, 7, {44100, 2, 0});
    addSame(r, 2, {44100, 2, 64000});
    addSame(r, 1, {44100, 2, 0});
    addSame(r, 3, {8000, 1, 16000});
    addSame(r, 1, {11025, 1, 16000});
    addSame(r, 2, {16000, 1, 16000});
    addSame(r, 1, {22050, 1, 20000});
    return r;
  }();
  return rows;
}

const std::vector<Row>* compressedRows(uint32_t type) {
  switch (type) {
    case 1: return &type1Rows();
    case 2: return &type2Rows();
    case 3:
    case 4:
    case 5:
    case 7:
    case 8: return &speechRows();
    default: return nullptr;
  }
}

}  // namespace

std::string fileExtensionForAudioType(uint32_t type) {
  if (type == 0) return "wav";
  if (type == 6) return "aiff";
  return "mp4";
}

uint32_t qualityCountForAudioType(uint32_t type) {
  switch (type) {
    case 0: return 36;
    case 1: return 50;
    case 2: return 28;
    case 6: return 18;
    default: return 41;
  }
}

HVAudioFormatDescription formatForAudioType(uint32_t type, uint32_t quality) {
  HVAudioFormatDescription description;
  description.format = fileExtensionForAudioType(type);
  if (quality >= qualityCountForAudioType(type)) return description;
  if (type == 0) {
    description.sampleRate = kRates[quality / 4];
    description.bitsPerChannel = quality % 4 < 2 ? 8 : 16;
    description.numberChannels = quality % 2 == 0 ? 1 : 2;
  } else if (type == 6) {
    description.sampleRate = kRates[quality / 2];
    description.bitsPerChannel = 16;
    description.numberChannels = quality % 2 == 0 ? 1 : 2;
  } else if (const std::vector<Row>* rows = compressedRows(type)) {
    const Row& row = (*rows)[quality];
    description.sampleRate = row.rate;
    description.numberChannels = row.channels;
    description.bitRate = row.bitRate;
  }
  return description;
}

}  // namespace HVAudioFormats
