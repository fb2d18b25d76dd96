// The page object's media family on the real classes: page numbers reach the audio calls.
#include <gtest/gtest.h>

#include "media/media_fixture.h"
#include "services/HVPageMediaCalls.h"

namespace {

class PageMediaCallsTest : public mediatest::VirtualTimeMediaTest {};

TEST_F(PageMediaCallsTest, PageNumbersOutsideTheRangesAreRefusedQualities) {
  HVPageMediaCalls calls;
  EXPECT_EQ(calls.queryAudioBrowserVersion(), "12.0");
  EXPECT_EQ(calls.startRecordingUsingType(0, -1, 1, 0), 20);
  EXPECT_EQ(calls.startRecordingUsingType(0, int64_t(1) << 40, 1, 0), 20);
  EXPECT_EQ(calls.pausePlayingAudio(), 1);
  EXPECT_TRUE(calls.isRecordingComplete());
}

}  // namespace
