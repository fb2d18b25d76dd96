// The byte buffer, the deflater and the inflater of the WebSocket stack, and the
// shared network thread.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "servers/WebSocketBuffer.h"
#include "servers/WebSocketDeflater.h"
#include "servers/WebSocketInflater.h"
#include "servers/WebSocketNetworkThread.h"
#include "support/wait_bounds.h"

namespace {

// Three compactions: 5000 read bytes out of 6000 are dropped, while 3000 of 3500 and 5000 of 20000
// are kept.
TEST(WebSocketBufferTest, OffsetAndCompaction) {
  PSWebSocketBuffer buffer;
  EXPECT_FALSE(buffer.hasBytesAvailable());
  hv::Data bytes(6000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  buffer.appendData(bytes);
  // An offset equal to the length leaves nothing to read.
  buffer.setOffset(6000);
  EXPECT_FALSE(buffer.hasBytesAvailable());
  EXPECT_EQ(buffer.bytesAvailable(), 0u);

  buffer.setOffset(5000);
  // Drops the 5000 read bytes: the offset returns to 0 and the 1000 unread bytes move to the
  // front, so the first one is byte 5000, stored as 5000 mod 256 = 136.
  buffer.compact();
  EXPECT_EQ(buffer.offset(), 0);
  ASSERT_EQ(buffer.bytesAvailable(), 1000u);
  EXPECT_EQ(buffer.bytes()[0], static_cast<uint8_t>(5000));
  EXPECT_EQ(buffer.data().size(), 1000u);

  PSWebSocketBuffer small;
  small.appendData(hv::Data(3500, 1));
  small.setOffset(3000);
  small.compact();  // 3000 is not above 4096: nothing is copied
  EXPECT_EQ(small.offset(), 3000);
  EXPECT_EQ(small.data().size(), 3500u);

  PSWebSocketBuffer mostlyUnread;
  mostlyUnread.appendData(hv::Data(20000, 1));
  mostlyUnread.setOffset(5000);
  mostlyUnread.compact();  // more than 4096, but not half of it
  EXPECT_EQ(mostlyUnread.offset(), 5000);

  // reset clears the contents too, not only the offset.
  mostlyUnread.reset();
  EXPECT_EQ(mostlyUnread.offset(), 0);
  EXPECT_EQ(mostlyUnread.length(), 0u);
}

// Compresses one message into a fresh output; a failing step is recorded by EXPECT, but the
// function still returns what was written.
hv::Data deflateOne(PSWebSocketDeflater& deflater, const std::string& text) {
  hv::Data out;
  EXPECT_TRUE(deflater.begin(&out));
  EXPECT_TRUE(deflater.appendBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(deflater.end());
  return out;
}

// nullopt marks whichever step failed first; empty input skips appendBytes and goes straight to
// end.
std::optional<std::string> inflateOne(PSWebSocketInflater& inflater, const hv::Data& data) {
  hv::Data out;
  if (!inflater.begin(&out)) return std::nullopt;
  if (!data.empty() && !inflater.appendBytes(data.data(), data.size())) return std::nullopt;
  if (!inflater.end()) return std::nullopt;
  return std::string(out.begin(), out.end());
}

TEST(WebSocketCompressionTest, ContextCarriesOverBetweenMessages) {
  PSWebSocketDeflater deflater(-15, 8);
  const std::string text = std::string(3000, 'c') + " message";
  const hv::Data first = deflateOne(deflater, text);
  const hv::Data second = deflateOne(deflater, text);
  // The deflater keeps its window between messages, so the second copy can refer back to the first
  // and comes out smaller.
  EXPECT_LT(second.size(), first.size());

  PSWebSocketInflater kept(-15);
  EXPECT_EQ(inflateOne(kept, first), text);
  // The same inflater, fed both messages in order, holds that window and decodes both.
  EXPECT_EQ(inflateOne(kept, second), text);

  // Without the first message's window the second one does not decode to the text.
  PSWebSocketInflater fresh(-15);
  auto alone = inflateOne(fresh, second);
  // A decode error (nullopt) and wrong text both pass.
  EXPECT_TRUE(!alone || *alone != text);

  // After a reset the deflater starts afresh.
  deflater.reset();
  // The deflater is not ready after reset, yet deflateOne still works on it afterwards, so begin
  // sets the stream up again; a fresh inflater can read the result because no earlier window is
  // needed.
  EXPECT_FALSE(deflater.isReady());
  PSWebSocketInflater another(-15);
  EXPECT_EQ(inflateOne(another, deflateOne(deflater, text)), text);
}

TEST(WebSocketCompressionTest, InflaterErrors) {
  PSWebSocketInflater inflater(-15);
  // Bytes that are not a valid deflate stream make one of the steps fail.
  auto result = inflateOne(inflater, hv::Data{0xff, 0xff, 0xff, 0xff, 0x00});
  EXPECT_FALSE(result.has_value());
  hv::Data out;
  ASSERT_TRUE(inflater.begin(&out));
  auto status = inflater.appendBytes(hv::Data{0xff, 0xfe, 0xfd}.data(), 3);
  // The error may surface at appendBytes or only at end, so end is tried only when the append
  // passed.
  if (status) status = inflater.end();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().domain, "PSWebSocketErrorDomain");
  EXPECT_EQ(status.error().code, 1002);
  EXPECT_EQ(status.error().description, "Failed to inflate bytes");

  PSWebSocketDeflater deflater(-15, 9);
  PSWebSocketInflater bounded(-15);
  // Output from this inflater is capped at 100000 bytes.
  bounded.setMaxOutputLength(100000);
  // 4 << 20 = 4194304 identical bytes compress to a small input that would inflate far past the
  // cap.
  const hv::Data bomb = deflateOne(deflater, std::string(4 << 20, 'z'));
  hv::Data sink;
  ASSERT_TRUE(bounded.begin(&sink));
  auto overflow = bounded.appendBytes(bomb.data(), bomb.size());
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().code, 1009);
  // The failing call leaves no more than the cap in the sink.
  EXPECT_LE(sink.size(), 100000u);

  EXPECT_THROW(PSWebSocketDeflater(-16, 8), std::invalid_argument);
  EXPECT_THROW(PSWebSocketDeflater(0, 8), std::invalid_argument);
  // -16 and 0 are refused as window bits, and 10 is refused as the second argument even with -15.
  EXPECT_THROW(PSWebSocketDeflater(-15, 10), std::invalid_argument);
  EXPECT_FALSE(PSWebSocketDeflater::supportsWindowBits(-8));
  EXPECT_TRUE(PSWebSocketDeflater::supportsWindowBits(-9));
}

// Each message here is a complete raw deflate stream ended by Z_FINISH; the inflater must still
// accept the next message after a final block.
TEST(WebSocketCompressionTest, InflaterGoesOnAfterAFinalBlock) {
  // A peer that ends its deflate stream (BFINAL) and then sends more messages.
  auto finished = [](const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the text plus 64 bytes, enough for these short texts in one deflate call.
    hv::Data out(text.size() + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Trims the unused tail, leaving only the bytes deflate wrote.
    out.erase(out.end() - stream.avail_out, out.end());
    deflateEnd(&stream);
    return out;
  };
  PSWebSocketInflater inflater(-15);
  EXPECT_EQ(inflateOne(inflater, finished("first")), "first");
  EXPECT_EQ(inflateOne(inflater, finished("second")), "second");
}

TEST(WebSocketNetworkThreadTest, OneThreadWhoseLoopRunsOthersWork) {
  PSWebSocketNetworkThread& shared = PSWebSocketNetworkThread::sharedNetworkThread();
  EXPECT_EQ(&shared, &PSWebSocketNetworkThread::sharedNetworkThread());
  hv::RunLoop* fromOtherThread = nullptr;
  // The accessor must give the same loop when called from another thread.
  std::thread other([&] { fromOtherThread = &PSWebSocketNetworkThread::sharedNetworkThread().runLoop(); });
  other.join();
  hv::RunLoop& loop = shared.runLoop();
  EXPECT_EQ(fromOtherThread, &loop);
  // The test thread is not the network thread.
  EXPECT_FALSE(loop.isCurrent());
  std::atomic<bool> ran{false};
  std::atomic<bool> onLoop{false};
  loop.post([&] {
    onLoop = loop.isCurrent();
    ran = true;
  });
  // The main loop runs while waiting; the posted task runs on the network thread's loop, as onLoop
  // confirms.
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return ran.load(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(onLoop);
}

}  // namespace
