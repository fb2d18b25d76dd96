/*
 * Drives the streaming multipart/form-data parser through a fixed body with a delegate that
 * records preamble, part heads, part content and epilogue. The body is fed whole, split at every
 * point into two calls, and one byte per call, and each way must give the same results. Further
 * tests check inputs the parser must refuse: a head with no parsable field, a head that keeps
 * growing, and a missing boundary. The header-field parser, the quoted-printable decoder and the
 * general decoder are also called directly.
 */
#include <gtest/gtest.h>

#include "servers/MultipartFormDataParser.h"
#include "support/data_bytes.h"

namespace {

// Records every delegate call as a line.
struct PartsRecorder : MultipartFormDataParserDelegate {
  // Order of calls as tokens: one start; per part head, one content; per content piece, one end;
  // per finished part.
  std::string log;
  std::string preamble, epilogue;
  std::vector<std::string> parts;  // content of each finished part
  std::vector<MultipartMessageHeader> heads;
  // Content of the part now being read; it is cleared at each start so one part's bytes never run
  // into the next.
  std::string current;
  void processPreambleData(const hv::Data& d) override { preamble += bytesAsText(d); }
  void processStartOfPartWithHeader(const MultipartMessageHeader& h) override {
    heads.push_back(h);
    current.clear();
    log += "start;";
  }
  void processContent(const hv::Data& d, const MultipartMessageHeader&) override {
    // One part's content can arrive in several pieces, which the split tests depend on, so pieces
    // are joined rather than replaced.
    current += bytesAsText(d);
    log += "content;";
  }
  void processEndOfPartWithHeader(const MultipartMessageHeader&) override {
    // A part reaches parts only when its end is reported, so an unfinished part never shows up
    // here.
    parts.push_back(current);
    log += "end;";
  }
  void processEpilogueData(const hv::Data& d) override { epilogue += bytesAsText(d); }
};

// Boundary XyZ. The CRLF before each --XyZ belongs to the delimiter, which is why the first part
// is expected as hello\r\nworld with no trailing CRLF. The second part has an empty head, and
// --XyZ-- closes the body before the epilogue.
const std::string kBody =
    "preamble text\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"field\"; filename=\"a \\\"b\\\".txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\nworld\r\n"
    "--XyZ\r\n"
    "\r\n"
    "second\r\n"
    "--XyZ--\r\n"
    "the epilogue";

}  // namespace

// split runs from 0 to the full size, so the first and last rounds each make one call with no
// bytes, and that call must still return true.
TEST(MultipartFormDataParserTest, WholeBodyAndEveryWayOfSplittingIt) {
  // One call, then every split point of two calls: the same results each time.
  for (size_t split = 0; split <= kBody.size(); ++split) {
    auto rec = std::make_shared<PartsRecorder>();
    MultipartFormDataParser parser("XyZ", MultipartUTF8StringEncoding);
    parser.setDelegate(rec);
    ASSERT_TRUE(parser.appendData(bytes(kBody.substr(0, split))));
    ASSERT_TRUE(parser.appendData(bytes(kBody.substr(split))));
    ASSERT_EQ(rec->parts.size(), 2u) << "split " << split;
    EXPECT_EQ(rec->parts[0], "hello\r\nworld") << split;
    EXPECT_EQ(rec->parts[1], "second") << split;
    EXPECT_EQ(rec->preamble, "preamble text\r\n") << split;
    EXPECT_EQ(rec->epilogue, "the epilogue") << split;
    // at() throws if the field is missing, failing the test rather than reading a default.
    const auto& disposition = rec->heads[0].fields().at("Content-Disposition");
    EXPECT_EQ(disposition.value(), "form-data");
    EXPECT_EQ(disposition.params().at("name"), "field");
    // The backslash-escaped quotes inside the quoted filename come out unescaped.
    EXPECT_EQ(disposition.params().at("filename"), "a \"b\".txt");
    EXPECT_EQ(rec->heads[1].fields().at("Content-Type").value(), "text/plain");  // a part without fields
  }
}

TEST(MultipartFormDataParserTest, ByteByByteDeliversContentOnce) {
  auto rec = std::make_shared<PartsRecorder>();
  MultipartFormDataParser parser("XyZ", MultipartUTF8StringEncoding);
  parser.setDelegate(rec);
  // Each call carries one char, so every delimiter and CRLF is cut across calls; parts[0] would
  // differ if bytes held back while matching the boundary were delivered twice or dropped.
  for (char c : kBody) ASSERT_TRUE(parser.appendData(bytes(std::string_view(&c, 1))));
  ASSERT_EQ(rec->parts.size(), 2u);
  EXPECT_EQ(rec->parts[0], "hello\r\nworld");
  EXPECT_EQ(rec->epilogue, "the epilogue");
}

TEST(MultipartFormDataParserTest, BadAndHostileHeads) {
  auto rec = std::make_shared<PartsRecorder>();
  // A head that holds text but no parsable field.
  MultipartFormDataParser parser("b", MultipartUTF8StringEncoding);
  parser.setDelegate(rec);
  // The head ends at the blank line, but its one line has no colon, so appendData returns false.
  EXPECT_FALSE(parser.appendData(bytes("--b\r\nno colon here\r\n\r\ncontent")));

  // A head that never ends is refused once it passes its bound instead of growing.
  MultipartFormDataParser endless("b", MultipartUTF8StringEncoding);
  ASSERT_TRUE(endless.appendData(bytes("--b\r\nX: ")));
  bool ok = true;
  std::string chunk(4096, 'a');
  // At most 40 × 4096 = 163840 head bytes; the loop stops at the first refusal, and the test only
  // requires that one comes within that amount.
  for (int i = 0; i < 40 && ok; ++i) ok = endless.appendData(bytes(chunk));
  EXPECT_FALSE(ok);

  // With no boundary the factory gives null instead of a parser.
  EXPECT_EQ(MultipartFormDataParser::initWithBoundary(std::nullopt, 4), nullptr);
}

TEST(MultipartFormDataParserTest, HeaderFieldsAndParameters) {
  auto f = MultipartMessageHeaderField::initWithData("Content-Disposition: form-data; name=\"a;b=c\"; x=1", 4);
  ASSERT_TRUE(f);
  // The quoted value keeps its ; and =, so parameters are split only outside quotes.
  EXPECT_EQ(f->params().at("name"), "a;b=c");
  EXPECT_EQ(f->params().at("x"), "1");
  EXPECT_FALSE(MultipartMessageHeaderField::initWithData("NoColon", 4));
  EXPECT_FALSE(MultipartMessageHeaderField::initWithData("A: v; ;x=1", 4));   // ';' before any key
  EXPECT_FALSE(MultipartMessageHeaderField::initWithData("A: v; x=1=2", 4));  // two '=' in one parameter
  EXPECT_FALSE(MultipartMessageHeaderField::initWithData("A: \xff\xfe", 4));  // not UTF-8
  auto latin = MultipartMessageHeaderField::initWithData("A: caf\xe9", MultipartISOLatin1StringEncoding);
  ASSERT_TRUE(latin);
  // In Latin-1 the single byte 0xE9 becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(latin->value(), "caf\xc3\xa9");
  auto unterminated = MultipartMessageHeaderField::initWithData("A: v; x=\"open", 4);
  ASSERT_TRUE(unterminated);
  // An unclosed quote still yields a field, but with an empty parameter map.
  EXPECT_TRUE(unterminated->params().empty());
}

TEST(MultipartFormDataParserTest, QuotedPrintableDecoding) {
  auto qp = [](std::string_view s) {
    return bytesAsText(MultipartFormDataParser::decodedDataFromQuotedPrintableData(bytes(s)));
  };
  EXPECT_EQ(qp("a=3Db"), "a=b");
  EXPECT_EQ(qp("a=3db"), std::string("a\x30"
                                     "b",
                                     3));  // lower-case digits count 0: 0x30
  // An = at the end of a line is a soft break: the = and the CRLF both vanish and the lines join.
  EXPECT_EQ(qp("soft=\r\nbreak"), "softbreak");
  EXPECT_EQ(qp("x="), "x");  // trailing '=' dropped with a warning
  EXPECT_EQ(bytesAsText(MultipartFormDataParser::decodedDataFromData(bytes("aGk="), 4)), "hi");
}
