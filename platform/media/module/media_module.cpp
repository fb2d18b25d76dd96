// The media code as a module of its own: the program loads it, and GStreamer, espeak-ng,
// CUPS and poppler with it, on its first media call. The platform layer it builds on is the
// program's own (exported by the executable), never a second copy.
#include "media_entry_points.h"

extern "C" __attribute__((visibility("default"))) const hv::media::EntryPoints* hvMediaEntryPoints() {
  static const hv::media::EntryPoints entries{
      .version = hv::media::kModuleVersion,
      .createAudioFileWriter = hv::media::createAudioFileWriter,
      .openAudioFile = hv::media::openAudioFile,
      .exportMpeg4Audio = hv::media::exportMpeg4Audio,
      .availableVoices = hv::media::availableVoices,
      .defaultVoice = hv::media::defaultVoice,
      .createSpeechSynthesizer = hv::media::createSpeechSynthesizer,
      .printers = hv::media::printers,
      .paperNames = hv::media::paperNames,
      .pageSize = hv::media::pageSize,
      .printPdf = hv::media::printPdf,
      .readPdfFacts = hv::media::readPdfFacts,
  };
  return &entries;
}
