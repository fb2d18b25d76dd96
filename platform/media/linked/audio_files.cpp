// The audio file calls straight into the linked media code (the tests' way; the program
// loads the module instead, loader/).
#include "media_entry_points.h"

namespace hv {

Result<std::unique_ptr<AudioFileWriter>> AudioFileWriter::create(const std::string& path, AudioFileType type,
                                                                 const AudioStreamFormat& format, uint32_t bitRate) {
  return media::createAudioFileWriter(path, type, format, bitRate);
}

Result<std::unique_ptr<AudioFileReader>> AudioFileReader::open(const std::string& path) {
  return media::openAudioFile(path);
}

Status exportMpeg4Audio(const std::string& source, const std::string& destination, const AudioExportOptions& options) {
  return media::exportMpeg4Audio(source, destination, options);
}

}  // namespace hv
