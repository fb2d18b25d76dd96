// Audio files through GStreamer: one library encodes and decodes all the containers the
// program records (WAVE, AIFF, MPEG-4 with AAC, MP3) and has a well-kept AAC encoder.
// Pipelines are built element by element; a path only ever reaches filesrc/filesink as a
// property, never a pipeline description.
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "media_entry_points.h"

namespace hv {
namespace {

// The longest wait for a stream to end on close or export, and for the next decoded sample during
// a decode.
constexpr GstClockTime kFinishTimeout = 20 * GST_SECOND;

// call_once keeps concurrent first calls from initialising GStreamer twice.
void ensureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

Error audioError(long code, std::string text) { return Error{kAudioErrorDomain, code, std::move(text)}; }

// Deleter of GstPtr; dropping a pipeline's last reference also frees the elements added to it.
struct GstUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
using GstPtr = std::unique_ptr<GstElement, GstUnref>;

// The first error message on the bus (without waiting), or none.
std::optional<std::string> pendingBusError(GstElement* pipeline) {
  // Takes one error message off the bus without blocking, so a later call sees the next error, if
  // any.
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (!message) return std::nullopt;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error ? error->message : "stream error";
  if (error) g_error_free(error);
  gst_message_unref(message);
  return text;
}

// Waits (bounded) for the end of the stream or an error.
std::optional<std::string> waitForEnd(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message =
      gst_bus_timed_pop_filtered(bus, kFinishTimeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (!message) return std::string("timed out");
  std::optional<std::string> failure;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    failure = error ? error->message : "stream error";
    if (error) g_error_free(error);
  }
  gst_message_unref(message);
  return failure;
}

GstCaps* pcmCaps(const char* format, double rate, uint32_t channels) {
  // Caps fixed in format, layout, rate and channels; rate and channel count are truncated to int.
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "layout", G_TYPE_STRING, "interleaved",
                             "rate", G_TYPE_INT, static_cast<int>(rate), "channels", G_TYPE_INT,
                             static_cast<int>(channels), nullptr);
}

class GstAudioFileWriter final : public AudioFileWriter {
 public:
  // The writer owns the pipeline; source is only borrowed from it.
  GstAudioFileWriter(GstElement* pipeline, GstElement* source, double rate, uint32_t channels)
      : pipeline_(pipeline), source_(source), rate_(rate), channels_(channels) {}
  ~GstAudioFileWriter() override {
    if (!closed_) (void)close();  // the file is finished also when the owner forgot to
    // The pipeline goes to NULL before GstPtr drops it, which GStreamer needs before an element's
    // last unref.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  Status write(const int16_t* samples, size_t frames) override {
    if (closed_) return audioError(-1, "file closed");
    // Errors raised by the streaming thread, such as a failed disk write, are reported by the next
    // write.
    if (auto failure = pendingBusError(pipeline_.get())) return audioError(-2, *failure);
    if (frames == 0) return Status::success();
    // Samples are interleaved: 1024 stereo frames take 1024 × 2 × 2 = 4096 bytes.
    size_t bytes = frames * channels_ * sizeof(int16_t);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, samples, bytes);
    // Timestamps follow from frames already written: at 44100 Hz, after 44100 frames the next
    // buffer starts at 1 s; the scaling helper keeps the product from overflowing.
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(frames_, GST_SECOND, static_cast<uint64_t>(rate_));
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames, GST_SECOND, static_cast<uint64_t>(rate_));
    // The push takes ownership of the buffer; on failure frames_ is not advanced.
    if (gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) != GST_FLOW_OK) return audioError(-3, "push failed");
    frames_ += frames;
    return Status::success();
  }

  Status close() override {
    if (closed_) return Status::success();
    // Marked closed first so the destructor never closes again, even after a failed close.
    closed_ = true;
    // End of stream lets the muxer finish the file's header or trailer before waitForEnd returns.
    gst_app_src_end_of_stream(GST_APP_SRC(source_));
    auto failure = waitForEnd(pipeline_.get());
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    if (failure) return audioError(-4, *failure);
    return Status::success();
  }

  uint64_t framesWritten() const override { return frames_; }

 private:
  GstPtr pipeline_;
  GstElement* source_;  // owned by the pipeline
  double rate_;
  uint32_t channels_;
  uint64_t frames_ = 0;
  bool closed_ = false;
};

// The elements between the PCM source and the file for one file type.
std::vector<GstElement*> encoderChain(AudioFileType type, const AudioStreamFormat& format, uint32_t bitRate) {
  // The chain goes between audioconvert and filesink; an element may be null when its plugin is
  // missing, which the caller checks.
  std::vector<GstElement*> chain;
  auto add = [&](const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    chain.push_back(element);
    return element;
  };
  auto target = [&](const char* sampleFormat) {
    // The capsfilter makes audioconvert produce the sample layout the container stores: 8-bit
    // unsigned or 16-bit little-endian for WAVE, 16-bit big-endian for AIFF.
    GstElement* filter = add("capsfilter");
    if (!filter) return;
    GstCaps* caps = pcmCaps(sampleFormat, format.sampleRate, format.channels);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  };
  switch (type) {
    case AudioFileType::WAVE:
      target(format.bitsPerChannel == 8 ? "U8" : "S16LE");
      add("wavenc");
      break;
    case AudioFileType::AIFF:
      target("S16BE");
      add("aiffmux");
      break;
    case AudioFileType::MPEG4:
      // bitRate is in bits per second, capped at 320000; 0 keeps the encoder's default.
      if (GstElement* encoder = add("voaacenc"); encoder && bitRate > 0)
        g_object_set(encoder, "bitrate", static_cast<int>(std::min<uint32_t>(bitRate, 320000)), nullptr);
      add("mp4mux");
      break;
    case AudioFileType::MP3:
      if (GstElement* encoder = add("lamemp3enc"); encoder && bitRate > 0)
        g_object_set(encoder, "target", 1, "bitrate", static_cast<int>(bitRate / 1000), "cbr", TRUE, nullptr);
      // MP3 has no muxer; the encoder's stream goes straight to the file.
      break;
  }
  return chain;
}

// ---- reading ---------------------------------------------------------------------------

class GstAudioFileReader final : public AudioFileReader {
 public:
  // The whole file is held decoded as interleaved S16; format_ describes how it is stored, and
  // packets are cut from the PCM by its framesPerPacket.
  GstAudioFileReader(AudioStreamFormat format, double duration, uint32_t packetBound, PcmSamples pcm,
                     uint32_t pcmChannels)
      : format_(format),
        duration_(duration),
        packetBound_(packetBound),
        pcm_(std::move(pcm)),
        pcmChannels_(pcmChannels) {}

  const AudioStreamFormat& dataFormat() const override { return format_; }
  double estimatedDuration() const override { return duration_; }
  uint64_t packetCount() const override {
    // Rounds up: 2500 frames of AAC at 1024 frames a packet are 3 packets. pcmChannels_ is never
    // 0, as describeDecoded rejects that.
    uint64_t frames = pcm_.size() / pcmChannels_;
    return (frames + format_.framesPerPacket - 1) / format_.framesPerPacket;
  }
  uint32_t packetSizeUpperBound() const override { return packetBound_; }
  uint32_t readPackets(int64_t first, uint32_t count, PcmSamples& out) const override {
    out.clear();
    uint64_t total = packetCount();
    // A negative first, one past the end, or a count of 0 reads nothing and leaves out empty.
    if (first < 0 || static_cast<uint64_t>(first) >= total || count == 0) return 0;
    uint32_t packets = static_cast<uint32_t>(std::min<uint64_t>(count, total - first));
    size_t frames = pcm_.size() / pcmChannels_;
    size_t from = static_cast<size_t>(first) * format_.framesPerPacket;
    // The last packet may be short: with 2500 frames, packet 2 holds frames 2048 to 2499.
    size_t to = std::min(frames, from + static_cast<size_t>(packets) * format_.framesPerPacket);
    out.assign(pcm_.begin() + from * pcmChannels_, pcm_.begin() + to * pcmChannels_);
    return packets;
  }

 private:
  AudioStreamFormat format_;
  double duration_;
  uint32_t packetBound_;
  PcmSamples pcm_;
  uint32_t pcmChannels_;
};

// What a decode learns of the file: the raw stream as the parser hands it over and the
// elements the decoder chose (which name the encoding of compressed files).
struct DecodeWatch {
  // The mutex guards factories and rawFormat; the other fields are written while decodeFile runs.
  std::mutex mutex;
  std::vector<std::string> factories;
  std::string rawFormat;  // the sample format of the decoder's output, e.g. "S16BE"
  int rate = 0;
  int channels = 0;
  // The audioconvert that the decoder's audio pad is linked to.
  GstElement* convert = nullptr;
};

// The factories of every element the decoder put in the pipeline.
void collectFactories(GstElement* pipeline, DecodeWatch& watch) {
  // Recursive, because decodebin3 keeps its parsers and decoders in nested bins.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (GstElementFactory* factory = gst_element_get_factory(element)) {
      std::string name = GST_OBJECT_NAME(factory);
      std::lock_guard lock(watch.mutex);
      watch.factories.push_back(name);
      // A PCM container's parser hands over the samples as stored.
      if (name == "wavparse" || name == "aiffparse") {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
        if (caps && !gst_caps_is_empty(caps))
          if (const char* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format"))
            watch.rawFormat = format;
        if (caps) gst_caps_unref(caps);
        if (pad) gst_object_unref(pad);
      }
    }
    // Resetting drops the reference the iterator put in item before the next step.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Runs for each pad the decoder adds; only the first audio pad is linked, and any other pad stays
// unlinked.
void linkDecodedPad(GstElement*, GstPad* pad, gpointer data) {
  auto* watch = static_cast<DecodeWatch*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Caps may not be set yet on a new pad, so the pad is queried instead.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* structure = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
  bool audio = structure && g_str_has_prefix(gst_structure_get_name(structure), "audio/");
  if (caps) gst_caps_unref(caps);
  if (!audio) return;
  GstPad* sink = gst_element_get_static_pad(watch->convert, "sink");
  if (!gst_pad_is_linked(sink)) (void)gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// Decodes the whole file into interleaved S16 at its own rate and channel count.
Result<PcmSamples> decodeFile(const std::string& path, DecodeWatch& watch) {
  GstPtr pipeline(gst_pipeline_new(nullptr));
  GstElement* source = gst_element_factory_make("filesrc", nullptr);
  // decodebin3: the older decodebin loses raw AIFF streams now and then (not-linked).
  GstElement* decode = gst_element_factory_make("decodebin3", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!source || !decode || !convert || !sink) return audioError(-14, "missing GStreamer elements");
  watch.convert = convert;
  g_object_set(source, "location", path.c_str(), nullptr);
  // Only format and layout are fixed, so the file's own rate and channel count come through.
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                      "interleaved", nullptr);
  // sync off lets decoding run as fast as it can, not at playback speed.
  g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, decode, convert, sink, nullptr);
  if (!gst_element_link(source, decode) || !gst_element_link(convert, sink)) return audioError(-14, "link failed");
  // Connected before PLAYING, so no pad is added unseen.
  g_signal_connect(decode, "pad-added", G_CALLBACK(linkDecodedPad), &watch);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  PcmSamples pcm;
  GstClockTime waited = 0;
  constexpr GstClockTime kStep = 50 * GST_MSECOND;
  std::optional<std::string> failure;
  while (true) {
    // Pulls with a 50 ms timeout; waited counts only consecutive empty pulls and resets with each
    // sample, so the 20 s limit is a stall limit of 400 empty pulls, not a bound on the whole
    // decode.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kStep);
    if (!sample) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
      if ((failure = pendingBusError(pipeline.get()))) break;
      waited += kStep;
      if (waited >= kFinishTimeout) {
        failure = "decoding stalled";
        break;
      }
      continue;
    }
    waited = 0;
    // Rate and channels come from the first sample's caps only.
    if (GstCaps* sampleCaps = gst_sample_get_caps(sample); sampleCaps && watch.rate == 0) {
      const GstStructure* structure = gst_caps_get_structure(sampleCaps, 0);
      gst_structure_get_int(structure, "rate", &watch.rate);
      gst_structure_get_int(structure, "channels", &watch.channels);
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      size_t at = pcm.size();
      // A trailing odd byte of a buffer is dropped.
      pcm.resize(at + map.size / sizeof(int16_t));
      std::memcpy(pcm.data() + at, map.data, map.size / sizeof(int16_t) * sizeof(int16_t));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  // Collected after the decode, once the decoder has built its whole chain.
  collectFactories(pipeline.get(), watch);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (failure) return audioError(-15, *failure);
  return pcm;
}

// The stored format, from the decoder's choices and its raw output.
Result<AudioStreamFormat> describeDecoded(DecodeWatch& watch) {
  std::lock_guard lock(watch.mutex);
  AudioStreamFormat format;
  format.sampleRate = watch.rate;
  format.channels = static_cast<uint32_t>(watch.channels);
  auto used = [&](const char* name) {
    return std::find(watch.factories.begin(), watch.factories.end(), name) != watch.factories.end();
  };
  // The elements the decoder used name a compressed encoding; AAC packs 1024 frames a packet, MP3
  // 1152.
  if (used("faad") || used("aacparse") || used("avdec_aac") || used("fdkaacdec")) {
    format.encoding = AudioEncoding::AAC;
    format.framesPerPacket = 1024;
  } else if (used("mpegaudioparse") || used("mpg123audiodec")) {
    format.encoding = AudioEncoding::MP3;
    format.framesPerPacket = 1152;
  } else if (!watch.rawFormat.empty()) {
    const GstAudioFormatInfo* info = gst_audio_format_get_info(gst_audio_format_from_string(watch.rawFormat.c_str()));
    if (info && GST_AUDIO_FORMAT_INFO_FORMAT(info) != GST_AUDIO_FORMAT_UNKNOWN &&
        GST_AUDIO_FORMAT_INFO_IS_INTEGER(info)) {
      format.encoding = AudioEncoding::LinearPCM;
      format.bitsPerChannel = GST_AUDIO_FORMAT_INFO_WIDTH(info);
      format.bigEndian = GST_AUDIO_FORMAT_INFO_ENDIANNESS(info) == G_BIG_ENDIAN && format.bitsPerChannel > 8;
      format.isSigned = GST_AUDIO_FORMAT_INFO_IS_SIGNED(info);
      format.framesPerPacket = 1;
      format.bytesPerFrame = format.bytesPerPacket = format.bitsPerChannel / 8 * format.channels;
    }
  }
  // Anything else, float PCM or another codec, leaves the encoding unset and is refused.
  if (format.encoding == AudioEncoding::None || format.sampleRate <= 0 || format.channels == 0)
    return audioError(-13, "unsupported audio");
  return format;
}

}  // namespace

Result<std::unique_ptr<AudioFileWriter>> media::createAudioFileWriter(const std::string& path, AudioFileType type,
                                                                      const AudioStreamFormat& format,
                                                                      uint32_t bitRate) {
  ensureGstreamer();
  if (auto checked = checkQueueFormat(format); !checked) return checked.error();
  GstPtr pipeline(gst_pipeline_new(nullptr));
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  std::vector<GstElement*> chain = encoderChain(type, format, bitRate);
  // No element is in the pipeline yet, so each one created is unreffed by hand; the empty pipeline
  // goes with GstPtr.
  bool missing = !source || !convert || !sink || std::count(chain.begin(), chain.end(), nullptr) > 0;
  if (missing) {
    for (GstElement* element : {source, convert, sink})
      if (element) gst_object_unref(element);
    for (GstElement* element : chain)
      if (element) gst_object_unref(element);
    return audioError(-20, "no encoder for this file type");
  }
  GstCaps* caps = pcmCaps("S16LE", format.sampleRate, format.channels);
  // Time format makes the sink follow write()'s timestamps; with block set, a push waits once 1
  // MiB is queued instead of letting the queue grow.
  g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "block", TRUE, "max-bytes",
               static_cast<guint64>(1 << 20), nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, convert, sink, nullptr);
  // Linked appsrc, audioconvert, the chain, filesink in turn; once a link fails, && skips the
  // rest, though every element is still added.
  GstElement* previous = convert;
  bool linked = gst_element_link(source, convert);
  for (GstElement* element : chain) {
    gst_bin_add(GST_BIN(pipeline.get()), element);
    linked = linked && gst_element_link(previous, element);
    previous = element;
  }
  linked = linked && gst_element_link(previous, sink);
  if (!linked) return audioError(-21, "format not supported by the encoder");
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return audioError(-22, "cannot create the file");
  // filesink opens the file within the state change (the pipeline itself only prerolls
  // with the first samples); a failure is on the bus already.
  if (auto failure = pendingBusError(pipeline.get())) {
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return audioError(-22, *failure);
  }
  std::unique_ptr<AudioFileWriter> writer =
      std::make_unique<GstAudioFileWriter>(pipeline.release(), source, format.sampleRate, format.channels);
  return writer;
}

Result<std::unique_ptr<AudioFileReader>> media::openAudioFile(const std::string& path) {
  ensureGstreamer();
  DecodeWatch watch;
  auto pcm = decodeFile(path, watch);
  // Any decoding error is reported as "not an audio file", with its own text.
  if (!pcm) return audioError(-12, "not an audio file: " + pcm.error().description);
  auto format = describeDecoded(watch);
  if (!format) return format.error();
  // Frames over the rate: 882000 samples in stereo at 44100 Hz last 10 s.
  double duration = double(pcm->size() / format->channels) / format->sampleRate;
  // Compressed packets: AAC carries at most 6144 bits per channel and frame block.
  uint32_t bound = format->bytesPerPacket                   ? format->bytesPerPacket
                   : format->encoding == AudioEncoding::AAC ? 768 * format->channels
                                                            : 1441;
  std::unique_ptr<AudioFileReader> reader =
      std::make_unique<GstAudioFileReader>(*format, duration, bound, std::move(pcm.value()), format->channels);
  return reader;
}

}  // namespace hv

namespace hv {
namespace {

// Nanoseconds; without stop the range runs to the end.
struct ExportRange {
  GstClockTime start = 0;
  std::optional<GstClockTime> stop;
};

// Buffers outside the range are dropped; those inside are moved back by start: with start 5 s, a
// frame at 7 s becomes 2 s, and a DTS before start becomes 0.
GstPadProbeReturn cutToRange(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* range = static_cast<const ExportRange*>(data);
  GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
  if (pts < range->start || (range->stop && pts >= *range->stop)) return GST_PAD_PROBE_DROP;
  if (range->start == 0) return GST_PAD_PROBE_OK;
  // Making the buffer writable may copy it, so the result replaces the probe's data.
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = pts - range->start;
  if (GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DTS(buffer)))
    GST_BUFFER_DTS(buffer) = GST_BUFFER_DTS(buffer) >= range->start ? GST_BUFFER_DTS(buffer) - range->start : 0;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

// Tries each pad the demuxer adds until one links; a pad whose caps aacparse cannot take fails to
// link and leaves the sink free.
void linkDemuxedAudio(GstElement*, GstPad* pad, gpointer parser) {
  GstPad* sink = gst_element_get_static_pad(static_cast<GstElement*>(parser), "sink");
  if (!gst_pad_is_linked(sink)) (void)gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

}  // namespace

Status media::exportMpeg4Audio(const std::string& source, const std::string& destination,
                               const AudioExportOptions& options) {
  ensureGstreamer();
  GstPtr pipeline(gst_pipeline_new(nullptr));
  GstElement* input = gst_element_factory_make("filesrc", nullptr);
  GstElement* demux = gst_element_factory_make("qtdemux", nullptr);
  GstElement* parse = gst_element_factory_make("aacparse", nullptr);
  GstElement* mux = gst_element_factory_make("mp4mux", nullptr);
  GstElement* output = gst_element_factory_make("filesink", nullptr);
  if (!input || !demux || !parse || !mux || !output) {
    for (GstElement* e : {input, demux, parse, mux, output})
      if (e) gst_object_unref(e);
    return audioError(-30, "the MPEG-4 elements are missing");
  }
  g_object_set(input, "location", source.c_str(), nullptr);
  g_object_set(output, "location", destination.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), input, demux, parse, mux, output, nullptr);
  if (!gst_element_link(input, demux) || !gst_element_link_many(parse, mux, output, nullptr))
    return audioError(-31, "cannot link the export");
  g_signal_connect(demux, "pad-added", G_CALLBACK(linkDemuxedAudio), parse);
  std::string comment;
  // The comments are joined by newlines into one comment tag, which replaces any the muxer holds.
  for (const std::string& line : options.comments) comment += (comment.empty() ? "" : "\n") + line;
  if (!comment.empty())
    gst_tag_setter_add_tags(GST_TAG_SETTER(mux), GST_TAG_MERGE_REPLACE, GST_TAG_COMMENT, comment.c_str(), nullptr);

  // The range is cut from the parsed frames (every AAC frame stands alone), moved to start
  // at 0; a seek would flush the muxer's half-written file.
  ExportRange range;
  // A negative start counts as 0: start 2.5 and duration 1 keep frames from 2.5 s up to 3.5 s.
  range.start = static_cast<GstClockTime>(std::max(0.0, options.startSeconds) * GST_SECOND);
  if (options.durationSeconds)
    range.stop = range.start + static_cast<GstClockTime>(std::max(0.0, *options.durationSeconds) * GST_SECOND);
  GstPad* parsed = gst_element_get_static_pad(parse, "src");
  // The probe reads range, a local, so the pipeline is stopped on every path below before the
  // function returns.
  gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, cutToRange, &range, nullptr);
  gst_object_unref(parsed);

  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return audioError(-32, "cannot run the export");
  }
  std::optional<std::string> failure = waitForEnd(pipeline.get());
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (failure) return audioError(-33, *failure);
  // An empty Status is success here.
  return {};
}

}  // namespace hv
