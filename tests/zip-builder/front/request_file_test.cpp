/*
 * Tests the request-file readers. A string is a four-byte big-endian length followed by exactly
 * that many bytes; it is accepted only up to 1 MiB and without a zero byte, and comes back as a
 * heap string. Each case writes its bytes to a temporary file, rewinds, reads, and then checks
 * what the reader left, so that reading too much or too little shows.
 */
#include "request_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

namespace {

// Most significant byte first: 1048576 becomes 00 10 00 00.
std::string BigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Reads one string from a file holding `bytes`; nullopt when refused. `rest` receives
// what the reader left unread.
std::optional<std::string> ReadFrom(const std::string& bytes, std::string* rest = nullptr) {
  FILE* file = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), file);
  rewind(file);
  // Null means refused; otherwise the string is released with free below.
  char* text = ReadRequestString(file);
  // Read after the reader returns, to show exactly where it stopped.
  if (rest != nullptr) {
    rest->clear();
    int c;
    while ((c = fgetc(file)) != EOF) {
      rest->push_back(static_cast<char>(c));
    }
  }
  fclose(file);
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string result(text);
  free(text);
  return result;
}

TEST(ReadRequestString, AcceptsLengthsUpToOneMebibyte) {
  const std::string mebibyte(1048576, 'm');
  const struct {
    std::string body;
    uint32_t length;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 2},
      {mebibyte, 1048576},
  };
  for (const auto& c : cases) {
    std::string rest;
    // The "NEXT" trailer is there so that reading past the body changes rest.
    const auto text = ReadFrom(BigEndian(c.length) + c.body + "NEXT", &rest);
    ASSERT_TRUE(text.has_value()) << "length " << c.length;
    EXPECT_EQ(*text, c.body);
    // Exactly L bytes are consumed, so the next string starts where it should.
    EXPECT_EQ(rest, "NEXT");
  }
}

TEST(ReadRequestString, RefusesBadStrings) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no length", ""},
      {"short length", std::string("\0\0", 2)},
      {"short body", BigEndian(5) + "abc"},
      {"one byte over 1 MiB", BigEndian(1048577) + std::string(1048577, 'x')},
      {"little-endian 3", std::string("\x03\0\0\0abc", 7)},
      {"largest length", BigEndian(0xFFFFFFFFu) + "abc"},
      {"0x00 inside", BigEndian(3) + std::string("a\0c", 3)},
      {"0x00 first", BigEndian(1) + std::string(1, '\0')},
      {"0x00 last", BigEndian(2) + std::string("a\0", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFrom(c.bytes), std::nullopt) << c.what;
  }
}

TEST(ReadRequestUint32, ReadsBigEndianAndNeedsAllFourBytes) {
  FILE* file = tmpfile();
  // 00 00 03 E8 is 1000, 01 00 00 00 is 16777216, and the two bytes left are too few for a third
  // value.
  fwrite("\x00\x00\x03\xE8\x01\x00\x00\x00\xAB\xCD", 1, 10, file);
  rewind(file);
  uint32_t value = 0;
  ASSERT_TRUE(ReadRequestUint32(file, &value));
  EXPECT_EQ(value, 1000u);
  ASSERT_TRUE(ReadRequestUint32(file, &value));
  EXPECT_EQ(value, 16777216u);
  EXPECT_FALSE(ReadRequestUint32(file, &value));
  fclose(file);
}

}  // namespace
