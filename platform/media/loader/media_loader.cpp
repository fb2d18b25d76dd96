// The program's media calls: the first one loads the media module from the bundle, and
// GStreamer, espeak-ng, CUPS and poppler with it; a test page rarely records, speaks, prints
// or reads a PDF, so a start-up maps none of them. A module that cannot be loaded fails each
// call with the reason, written to the system log and to standard error.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "hv/bundle_module.h"
#include "hv/system_log.h"
#include "media_entry_points.h"

namespace hv {
namespace {

// The error code of a media call the missing module could not answer.
constexpr long kNoMediaModule = -90;

struct MediaModule {
  const media::EntryPoints* entries = nullptr;
  std::string failure;
};

// Loaded once, by the first caller on any thread; a failure stays (the bundle does not mend
// itself while the program runs).
const MediaModule& mediaModule() {
  static const MediaModule loaded = [] {
    MediaModule module;
    Result<void*> entry = loadBundleModuleEntry(media::kModuleFile, media::kModuleEntry);
    if (!entry) {
      module.failure = entry.error().description;
      return module;
    }
    const media::EntryPoints* entries = reinterpret_cast<const media::EntryPoints* (*)()>(*entry)();
    if (!entries || entries->version != media::kModuleVersion)
      module.failure =
          fmt::format("version {}, this program needs {}", entries ? entries->version : 0, media::kModuleVersion);
    else
      module.entries = entries;
    return module;
  }();
  return loaded;
}

const media::EntryPoints* entries() { return mediaModule().entries; }

// Logs the failed call; answers the reason.
std::string unavailable(const char* call) {
  std::string why =
      fmt::format("{}: the media module {} cannot be loaded: {}", call, media::kModuleFile, mediaModule().failure);
  SystemLog::write(why, true);
  std::fprintf(stderr, "%s\n", why.c_str());
  return why;
}

}  // namespace

Result<std::unique_ptr<AudioFileWriter>> AudioFileWriter::create(const std::string& path, AudioFileType type,
                                                                 const AudioStreamFormat& format, uint32_t bitRate) {
  if (auto* media = entries()) return media->createAudioFileWriter(path, type, format, bitRate);
  return Error{kAudioErrorDomain, kNoMediaModule, unavailable("AudioFileWriter::create")};
}

Result<std::unique_ptr<AudioFileReader>> AudioFileReader::open(const std::string& path) {
  if (auto* media = entries()) return media->openAudioFile(path);
  return Error{kAudioErrorDomain, kNoMediaModule, unavailable("AudioFileReader::open")};
}

Status exportMpeg4Audio(const std::string& source, const std::string& destination, const AudioExportOptions& options) {
  if (auto* media = entries()) return media->exportMpeg4Audio(source, destination, options);
  return Error{kAudioErrorDomain, kNoMediaModule, unavailable("exportMpeg4Audio")};
}

// The speech calls have no error to answer: no voices, no synthesizer, after the log line.
std::vector<std::string> SpeechSynthesizer::availableVoices() {
  if (auto* media = entries()) return media->availableVoices();
  (void)unavailable("SpeechSynthesizer::availableVoices");
  return {};
}

std::string SpeechSynthesizer::defaultVoice() {
  if (auto* media = entries()) return media->defaultVoice();
  (void)unavailable("SpeechSynthesizer::defaultVoice");
  return {};
}

std::unique_ptr<SpeechSynthesizer> SpeechSynthesizer::create(const std::string& voiceIdentifier) {
  if (auto* media = entries()) return media->createSpeechSynthesizer(voiceIdentifier);
  (void)unavailable("SpeechSynthesizer::create");
  return nullptr;
}

Result<PrintServer::PrinterList> PrintServer::printers() {
  if (auto* media = entries()) return media->printers();
  return Error{kPrintErrorDomain, kNoMediaModule, unavailable("PrintServer::printers")};
}

Result<std::vector<std::string>> PrintServer::paperNames(const std::string& printer) {
  if (auto* media = entries()) return media->paperNames(printer);
  return Error{kPrintErrorDomain, kNoMediaModule, unavailable("PrintServer::paperNames")};
}

std::optional<PaperSize> PrintServer::pageSize(const std::string& printer, const std::string& paperName) {
  if (auto* media = entries()) return media->pageSize(printer, paperName);
  (void)unavailable("PrintServer::pageSize");
  return std::nullopt;
}

Status PrintServer::printPdf(const std::string& printer, const Data& pdf, const PrintJobOptions& options) {
  if (auto* media = entries()) return media->printPdf(printer, pdf, options);
  return Error{kPrintErrorDomain, kNoMediaModule, unavailable("PrintServer::printPdf")};
}

Result<PdfFacts> readPdfFacts(const Data& pdf) {
  if (auto* media = entries()) return media->readPdfFacts(pdf);
  return Error{kPrintErrorDomain, kNoMediaModule, unavailable("readPdfFacts")};
}

}  // namespace hv
