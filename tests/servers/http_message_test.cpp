/*
 * Checks that HTTPMessage builds a request from data fed in pieces, completes the head only on the
 * blank line, refuses malformed or oversized heads, and serialises a response with its reason
 * phrase and its replaced header.
 */
#include <gtest/gtest.h>

#include "servers/HTTPMessage.h"

TEST(HTTPMessageTest, RequestHeadCompletesOnTheBlankLine) {
  HTTPMessage m = HTTPMessage::initEmptyRequest();
  ASSERT_TRUE(m.appendData(std::string_view("GET / HTTP/1.1\r\n")));
  EXPECT_FALSE(m.isHeaderComplete());
  // Field names match without regard to case, and values lose their surrounding blanks, so
  // "content-LENGTH:  5 " is read back as "5" through "Content-Length".
  ASSERT_TRUE(m.appendData(std::string_view("Host: x\r\ncontent-LENGTH:  5 \r\nX-A: 1\r\nx-a: 2\r\n")));
  ASSERT_TRUE(m.appendData(std::string_view("\r\n")));
  EXPECT_TRUE(m.isHeaderComplete());
  EXPECT_EQ(m.method(), "GET");
  EXPECT_EQ(m.version(), "HTTP/1.1");
  EXPECT_EQ(m.url(), "/");
  EXPECT_EQ(m.headerField("Content-Length"), "5");
  EXPECT_EQ(m.headerField("X-A"), "1, 2");  // repeated fields are combined
  EXPECT_FALSE(m.headerField("Missing"));
}

TEST(HTTPMessageTest, SplitDeliveryAndBodyAfterTheHead) {
  HTTPMessage m = HTTPMessage::initEmptyRequest();
  std::string raw = "POST /p?q=1 HTTP/1.0\r\nA: b\r\n\r\nBODY";
  // Feeding one byte at a time checks that the head is found however the data is split, and that
  // bytes after the blank line go to the body.
  for (char c : raw) ASSERT_TRUE(m.appendData(std::string_view(&c, 1)));
  EXPECT_TRUE(m.isHeaderComplete());
  EXPECT_EQ(m.url(), "/p?q=1");
  EXPECT_EQ(std::string(m.body().begin(), m.body().end()), "BODY");
}

TEST(HTTPMessageTest, MalformedHeadsAreRefused) {
  const char* bad[] = {
      "GET /\r\n",                       // no version
      "GET  / HTTP/1.1\r\n",             // empty target
      "GET / HTTP/1.1 \r\n",             // trailing blank
      "G\x01T / HTTP/1.1\r\n",           // control in the method
      "GET /a b HTTP/1.1\r\n",           // blank in the target
      "GET / http/1.1\r\n",              // lower-case version
      "GET / HTTP/1.1\n",                // bare LF
      "GET /\r HTTP/1.1\r\n",            // stray CR
      "GET / HTTP/1.1\r\nNo colon\r\n",  // field without colon
      "GET / HTTP/1.1\r\nBad Name: x\r\n",
      "GET / HTTP/1.1\r\nA: \x7f\r\n",
      "GET / HTTP/1.1\r\n folded-first\r\n",
  };
  for (const char* raw : bad) {
    HTTPMessage m = HTTPMessage::initEmptyRequest();
    EXPECT_FALSE(m.appendData(std::string_view(raw))) << raw;
  }
  HTTPMessage big = HTTPMessage::initEmptyRequest();
  ASSERT_TRUE(big.appendData(std::string_view("GET / HTTP/1.1\r\n")));
  // After the request line, kMaxHeadBytes more bytes with no line end push the head past its
  // limit, so appendData refuses it.
  std::string huge(HTTPMessage::kMaxHeadBytes, 'a');
  EXPECT_FALSE(big.appendData(std::string_view(huge)));
}

TEST(HTTPMessageTest, ResponsesSerialiseWithReasonPhrase) {
  HTTPMessage r = HTTPMessage::initResponseWithStatusCode(206, std::nullopt, HTTPVersion1_1);
  r.setHeaderField("Content-Length", "1");
  r.setHeaderField("content-length", "2");  // replaces, case-insensitively
  r.setBody({'x', 'y'});
  hv::Data d = r.messageData();
  // The serialised field name keeps the spelling from the last setHeaderField call,
  // "content-length", not the first.
  EXPECT_EQ(std::string(d.begin(), d.end()), "HTTP/1.1 206 Partial Content\r\ncontent-length: 2\r\n\r\nxy");
  EXPECT_EQ(r.statusCode(), 206);
}
