// The RESP2 core: encoding, the incremental parser (any split of the input gives the same replies, hostile
// input is refused before memory is taken for it) and the cluster key slot.
#include <gtest/gtest.h>

#include <random>

#include "platform/redis/client.hpp"
#include "platform/redis/resp.hpp"

namespace {
using platform::redis::Command;
using platform::redis::Errc;
using platform::redis::Parser;
using platform::redis::ParserLimits;
using platform::redis::Reply;

// Checks command encoding, reply parsing and key slots on fixed byte strings. parseAll cuts the
// input into pieces of chunk bytes, feeds them to one Parser and collects the replies its callback
// hands over. It stops at the first error, stores it in err if that is given, and still returns
// the replies finished before it. chunk must be above 0, or the loop would not advance.
std::vector<Reply> parseAll(std::string_view input, size_t chunk, platform::Error* err = nullptr,
                            ParserLimits limits = {}) {
  // One parser serves all pieces, since a reply cut at the end of one piece is completed by the
  // next.
  Parser p(limits);
  std::vector<Reply> out;
  for (size_t i = 0; i < input.size(); i += chunk) {
    auto e = p.feed(input.substr(i, chunk), [&](Reply&& r) { out.push_back(std::move(r)); });
    if (e) {
      if (err) *err = e;
      break;
    }
  }
  return out;
}

TEST(RedisResp, CommandsAreArraysOfBulkStrings) {
  // The explicit length 6 keeps the zero byte, and the CR LF inside shows that arguments may hold
  // any bytes.
  Command c{"SET", "k", std::string_view("a\r\nb\0c", 6)};
  c.arg(int64_t{-42});
  // 41 is the full byte count; without it the expected string would end at the zero byte. The
  // integer travels as the three-byte text "-42".
  EXPECT_EQ(c.wire(), std::string("*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$6\r\na\r\nb\0c\r\n$3\r\n-42\r\n", 41));
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[2], std::string_view("a\r\nb\0c", 6));
  // The name is compared whole and without regard to case.
  EXPECT_TRUE(c.is("set"));
  EXPECT_FALSE(c.is("SETNX"));
  EXPECT_EQ(Command{""}.wire(), "*1\r\n$0\r\n\r\n");
}

TEST(RedisResp, ParsesEveryTypeWhateverTheChunking) {
  // "he\r\nl" holds a line end, so a bulk string must be read by its length of 5. The lengths $-1
  // and *-1 both mean nil, while $0 and *0 are an empty string and an empty array.
  const std::string stream =
      "+OK\r\n"
      "-WRONGTYPE Operation against a key\r\n"
      ":-9223372036854775808\r\n"
      "$5\r\nhe\r\nl\r\n"
      "$0\r\n\r\n"
      "$-1\r\n"
      "*-1\r\n"
      "*0\r\n"
      "*3\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n+x\r\n";
  const std::vector<Reply> want{
      Reply::status("OK"),
      Reply::error("WRONGTYPE Operation against a key"),
      Reply::number(INT64_MIN),
      Reply::bulk("he\r\nl"),
      Reply::bulk(""),
      Reply::nil(),
      Reply::nil(),
      Reply::array({}),
      Reply::array({Reply::number(1), Reply::array({Reply::bulk("a"), Reply::nil()}), Reply::status("x")}),
  };
  // Pieces of one byte split every CR LF pair and every length; the whole stream at once is the
  // plain case.
  for (size_t chunk : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    platform::Error err;
    EXPECT_EQ(parseAll(stream, chunk, &err), want);
    EXPECT_FALSE(err);
  }
  // Random splits too.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so a failing round comes back on the next run.
  for (int round = 0; round < 200; ++round) {
    Parser p;
    std::vector<Reply> got;
    size_t i = 0;
    while (i < stream.size()) {
      size_t n = std::uniform_int_distribution<size_t>(1, 16)(rng);
      ASSERT_FALSE(
          p.feed(std::string_view(stream).substr(i, n), [&](Reply&& r) { got.push_back(std::move(r)); }));
      // n may reach past the end: substr shortens the last piece, and the loop then stops.
      i += n;
    }
    ASSERT_EQ(got, want);
    EXPECT_FALSE(p.midReply());
  }
}

TEST(RedisResp, RefusesMalformedAndOversizedInput) {
  // Low limits let short inputs break them: 5000 bytes without a line end pass 4096, and four
  // arrays inside each other pass a depth of 3. The huge bulk and array lengths are refused
  // although no data follows them.
  ParserLimits small{.maxReplyBytes = 4096, .maxDepth = 3};
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"unknown type", "%1\r\n"},
      {"line without CR", "+OK\n"},
      {"empty integer", ":\r\n"},
      {"integer with junk", ":12a\r\n"},
      {"integer overflow", ":9223372036854775808\r\n"},
      {"bulk length below -1", "$-2\r\n"},
      {"bulk not ended by CRLF", "$1\r\nab\r\n"},
      {"bulk larger than the limit", "$999999999999\r\n"},
      {"array larger than the limit", "*100000000\r\n"},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"},
      {"endless line", "+" + std::string(5000, 'x')},
      {"elements adding up past the limit", "*200\r\n" +
                                                [] {
                                                  std::string s;
                                                  // Each element is small, but together they are not:
                                                  // 200 times 30 bytes of text is 6000, above the
                                                  // limit of 4096.
                                                  for (int i = 0; i < 200; ++i)
                                                    s += "$30\r\n" + std::string(30, 'x') + "\r\n";
                                                  return s;
                                                }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error err;
    // The replies are dropped because just the error matters; if nothing is refused, err stays
    // empty and the check below fails.
    parseAll(c.input, c.input.size(), &err, small);
    EXPECT_TRUE(err.is(Errc::protocol)) << err.message();
  }
}

TEST(RedisResp, ErrorRepliesBecomeServerErrors) {
  auto err = Reply::error("MOVED 1 127.0.0.1:7000").asError();
  EXPECT_TRUE(err.is(Errc::server));
  EXPECT_EQ(err.message(), "MOVED 1 127.0.0.1:7000");
  // A reply that is not an error gives an empty Error.
  EXPECT_FALSE(Reply::status("OK").asError());
  EXPECT_EQ(platform::redis::nilError().message(), "redis: nil");
}

TEST(RedisResp, KeySlotsUseCrc16AndHashTags) {
  using platform::redis::keySlot;
  // 0x31C3 is 12739, below the 16384 slots, so reducing it to the slot range leaves it unchanged.
  EXPECT_EQ(keySlot("123456789"), 0x31C3u);  // the CRC16 check value
  EXPECT_EQ(keySlot("foo"), 12182u);
  // Just the text inside the braces is hashed, so keys with the same tag share a slot.
  EXPECT_EQ(keySlot("{user1000}.following"), keySlot("user1000"));
  EXPECT_EQ(keySlot("foo{bar}{zap}"), keySlot("bar"));
  // The tag runs from the first "{" to the first "}" after it, which makes it "{bar" here.
  EXPECT_EQ(keySlot("foo{{bar}}zap"), keySlot("{bar"));
  EXPECT_EQ(keySlot("foo{}{bar}"), 8363u);  // an empty tag: the whole key
  EXPECT_EQ(keySlot("foo{bar"), keySlot(std::string("foo{bar")));
  EXPECT_LT(keySlot(""), 16384u);
}

}  // namespace
