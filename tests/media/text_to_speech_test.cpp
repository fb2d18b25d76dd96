// Speech with espeak-ng's real voices: what the page's text becomes, voices and speed,
// and the length of the synthesised audio, read back from files with ffprobe.
#include <gtest/gtest.h>

#include "hv/run_loop.h"
#include "media/media_fixture.h"
#include "services/HVJavaScriptTextToSpeech.h"

namespace {

using hv::sim::SimAudio;
using mediatest::probe;

TEST(TextToSpeechCommands, SilenceTagsBecomePausesAndOtherTagsAreDropped) {
  // The silence tag is matched whatever its case, with either kind of quote and with spaces around
  // "=". Whitespace right after any tag is dropped, which is why "<b>bold</b> rest" becomes
  // "boldrest". A silence tag with no msec yields nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"Hello <silence msec=\"500\"> world", "Hello [[slnc 500]]world"},
      {"Hello <silence msec='500'>world", "Hello [[slnc 500]]world"},
      {"<SILENCE msec = \"250\" >go", "[[slnc 250]]go"},
      {"plain text", "plain text"},
      {"<b>bold</b> rest", "boldrest"},               // no attribute: nothing of the tag
      {"<voice name=\"x\">spoken", "spoken"},         // unknown tag, text after it kept
      {"a <silence msec=\"500\"", "a [[slnc 500]]"},  // an unclosed tag runs to the end
      {"<silence>x", "x"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(HVJavaScriptTextToSpeech::translateCommandsInText(text), expected) << text;
}

TEST(TextToSpeechCommands, VoiceShortNames) {
  // The dotted prefix is stripped, and a name with no dots comes back unchanged.
  EXPECT_EQ(HVJavaScriptTextToSpeech::voiceOnly("org.espeak-ng.voice.English (America)"), "English (America)");
  EXPECT_EQ(HVJavaScriptTextToSpeech::voiceOnly("Plain"), "Plain");
}

class TextToSpeechTest : public mediatest::VirtualTimeMediaTest {
 protected:
  HVJavaScriptTextToSpeech speech;

  // The spoken audio of `text` at the current speed, written to a WAVE file; its length
  // as ffprobe reads it.
  double spokenSeconds(const std::string& text, const std::string& name) {
    hv::SpeechSynthesizer* synthesizer = speech.synthesizer();
    // The rate is set again before every synthesis, because setSpeed only changes the stored
    // speed.
    synthesizer->setRate(speech.calculateTargetWPM());
    // The text goes through the same tag translation as spoken text, so the silence tag becomes a
    // real pause.
    auto samples = synthesizer->synthesize(HVJavaScriptTextToSpeech::translateCommandsInText(text));
    EXPECT_TRUE(samples.ok());
    if (!samples.ok()) return 0;
    std::string path = tmp + "/" + name + ".wav";
    auto writer = hv::AudioFileWriter::create(path, hv::AudioFileType::WAVE, synthesizer->outputFormat(), 0);
    EXPECT_TRUE(writer.ok());
    if (!writer.ok()) return 0;
    EXPECT_TRUE((*writer)->write(samples->data(), samples->size()).ok());
    EXPECT_TRUE((*writer)->close().ok());
    // The length is measured from the written file, so the WAVE header the writer produced is
    // checked as well.
    return std::stod(probe(path)["duration"]);
  }
};

TEST_F(TextToSpeechTest, SpeedSteps) {
  EXPECT_EQ(speech.calculateTargetWPM(), 180);
  // Each tuple is (given, stored, wpm). Values from -10 to 10 are stored as given: -10 gives 65
  // wpm, 0 the default 180, 5 gives 300 and 10 gives 500. Other values are clamped, so 30 stores
  // 50, 600 stores 500 and -20 stores -10, while 120 is taken as 120 wpm.
  const std::tuple<int32_t, int32_t, int> cases[] = {{30, 50, 50},  {600, 500, 500}, {-20, -10, 65}, {5, 5, 300},
                                                     {10, 10, 500}, {0, 0, 180},     {120, 120, 120}};
  for (auto [given, stored, wpm] : cases) {
    speech.setSpeed(given);
    EXPECT_EQ(speech.currentSpeed(), stored) << given;
    EXPECT_EQ(speech.calculateTargetWPM(), wpm) << given;
  }
}

TEST_F(TextToSpeechTest, PausesAndSpeedChangeTheLengthOfTheAudio) {
  ASSERT_TRUE(speech.synthesizer());
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  double normal = spokenSeconds(text, "normal");
  EXPECT_GT(normal, 1.0);
  double paused = spokenSeconds("The quick brown fox <silence msec=\"2000\"> jumps over the lazy dog.", "paused");
  // A 2000 ms pause should add about 2 seconds, with 0.4 s allowed for the synthesiser's own
  // timing.
  EXPECT_NEAR(paused - normal, 2.0, 0.4);

  // 360 wpm is twice the default 180, so the bound of 0.7 leaves room for fixed overhead.
  speech.setSpeed(360);
  double fast = spokenSeconds(text, "fast");
  EXPECT_LT(fast, normal * 0.7);
  speech.setSpeed(-10);  // 65 words a minute, as slow as the library goes (80)
  EXPECT_GT(spokenSeconds(text, "slow"), normal * 1.5);
}

TEST_F(TextToSpeechTest, VoicesByShortName) {
  EXPECT_TRUE(speech.isSupported());
  std::string all = speech.allVoices();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(speech.currentVoice(), speech.defaultVoice());
  // Takes the second name in the comma-separated list. If there is only one name, find returns
  // npos, npos + 1 wraps to 0, and the whole list is used.
  std::string second = all.substr(all.find(',') + 1);
  second = second.substr(0, second.find(','));

  // setVoice picks the first available name in a comma-separated list and returns it.
  EXPECT_EQ(speech.setVoice("No Such Voice, " + second), second);
  EXPECT_EQ(speech.currentVoice(), second);
  EXPECT_EQ(speech.setVoice("No Such Voice"), std::nullopt);
  EXPECT_EQ(speech.currentVoice(), second) << "an unavailable voice changes nothing";
}

TEST_F(TextToSpeechTest, SpeakingPlaysAndANewTextStopsTheFirst) {
  speech.startSpeakingText("A first sentence that takes a while to say.");
  EXPECT_TRUE(speech.isSpeaking());
  // Lets the first text play for half a second before it is replaced.
  hv::RunLoop::current().runFor(0.5);
  speech.startSpeakingText("Second.");
  EXPECT_TRUE(speech.isSpeaking());
  EXPECT_TRUE(hv::RunLoop::current().runUntil([&] { return !speech.isSpeaking(); }, 10));
  // Total audio the simulated speaker has played, across both texts.
  double played = SimAudio::shared().speaker().secondsPlayed;
  EXPECT_GT(played, 0.2);
  EXPECT_LT(played, 2.0) << "only the second text played to its end";

  speech.startSpeakingText("Stopped at once.");
  speech.stopSpeaking();
  EXPECT_FALSE(speech.isSpeaking());
  // 1 << 20 is 1,048,576 characters.
  speech.startSpeakingText(std::string(1 << 20, 'a'));  // huge texts are not read
  EXPECT_FALSE(speech.isSpeaking());
}

}  // namespace
