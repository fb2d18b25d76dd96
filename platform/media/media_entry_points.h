// The media code behind hv/audio.h, hv/speech.h and hv/printing.h (audio files through
// GStreamer, speech through espeak-ng, printing through CUPS, PDF facts through poppler),
// under names of its own. The tests link it (hvmedia, with linked/ forwarding the public
// calls here); the program loads it as the module libhvmedia.so on its first media call
// (loader/), so a start-up maps none of those libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/audio.h"
#include "hv/error.h"
#include "hv/printing.h"
#include "hv/speech.h"
#include "hv/value.h"

namespace hv::media {

Result<std::unique_ptr<AudioFileWriter>> createAudioFileWriter(const std::string& path, AudioFileType type,
                                                               const AudioStreamFormat& format, uint32_t bitRate);
Result<std::unique_ptr<AudioFileReader>> openAudioFile(const std::string& path);
Status exportMpeg4Audio(const std::string& source, const std::string& destination, const AudioExportOptions& options);

std::vector<std::string> availableVoices();
std::string defaultVoice();
std::unique_ptr<SpeechSynthesizer> createSpeechSynthesizer(const std::string& voiceIdentifier);

Result<PrintServer::PrinterList> printers();
Result<std::vector<std::string>> paperNames(const std::string& printer);
std::optional<PaperSize> pageSize(const std::string& printer, const std::string& paperName);
Status printPdf(const std::string& printer, const Data& pdf, const PrintJobOptions& options);

Result<PdfFacts> readPdfFacts(const Data& pdf);

// The module's file in the bundle's Contents/Frameworks, and its entry: a function answering
// the table below. The version changes with the table, so a module left from another build
// is refused rather than called through the wrong slots.
inline constexpr const char* kModuleFile = "libhvmedia.so";
inline constexpr const char* kModuleEntry = "hvMediaEntryPoints";
inline constexpr int kModuleVersion = 1;

struct EntryPoints {
  int version;
  decltype(&hv::media::createAudioFileWriter) createAudioFileWriter;
  decltype(&hv::media::openAudioFile) openAudioFile;
  decltype(&hv::media::exportMpeg4Audio) exportMpeg4Audio;
  decltype(&hv::media::availableVoices) availableVoices;
  decltype(&hv::media::defaultVoice) defaultVoice;
  decltype(&hv::media::createSpeechSynthesizer) createSpeechSynthesizer;
  decltype(&hv::media::printers) printers;
  decltype(&hv::media::paperNames) paperNames;
  decltype(&hv::media::pageSize) pageSize;
  decltype(&hv::media::printPdf) printPdf;
  decltype(&hv::media::readPdfFacts) readPdfFacts;
};

}  // namespace hv::media
