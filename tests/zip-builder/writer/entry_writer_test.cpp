// The ZIP64 choice of both entry writers, as the local headers that minizip-ng writes show
// it, the size bound it rests on against the isa-l that is linked, and the streamed
// entry's guard against a deflated size that the 32-bit fields cannot hold.
#include "entry_writer.h"

#include <gtest/gtest.h>
#include <isa-l.h>
#include <mz.h>
#include <mz_strm.h>
#include <mz_strm_os.h>
#include <mz_zip.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "pipeline_test_support.h"
#include "streamed_entry.h"

namespace {

constexpr uint64_t GiB = 1ull << 30;

// A deflater that consumes half of what it is given and fills the whole output buffer at
// every step: it doubles the input, so a file of a few GiB "deflates" past 4 GiB in
// seconds. The entry's writes are swallowed meanwhile. Main thread only.
bool g_doublingDeflater = false;

}  // namespace

extern "C" {
int __real_isal_deflate(isal_zstream* stream);
int32_t __real_mz_zip_entry_write(void* handle, const void* buffer, int32_t length);

int __wrap_isal_deflate(isal_zstream* stream) {
  if (!g_doublingDeflater) {
    return __real_isal_deflate(stream);
  }
  const uint32_t taken = stream->avail_in == 1 ? 1 : stream->avail_in / 2;
  stream->next_in += taken;
  stream->avail_in -= taken;
  stream->next_out += stream->avail_out;
  stream->avail_out = 0;
  if (stream->end_of_stream && stream->avail_in == 0) {
    stream->internal_state.state = ZSTATE_END;
  }
  return COMP_OK;
}

int32_t __wrap_mz_zip_entry_write(void* handle, const void* buffer, int32_t length) {
  if (g_doublingDeflater) {
    return length;
  }
  return __real_mz_zip_entry_write(handle, buffer, length);
}
}

namespace {

uint64_t Little(const std::string& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// The fields of a local header that tell whether it carries a ZIP64 field, and what in.
struct LocalHeader {
  bool read = false;
  uint16_t versionNeeded = 0;
  uint32_t compressedSize = 0;
  bool zip64 = false;
  uint64_t zip64CompressedSize = 0;
  // The offset after the two sizes, when the field holds one.
  bool zip64HasOffset = false;
  uint64_t zip64Offset = 0;
};

// Up to `size` bytes of the file from `offset` on; fewer at its end.
std::string ReadAt(const std::string& path, uint64_t offset, size_t size) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return std::string();
  std::string bytes(size, '\0');
  const bool placed = fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
  bytes.resize(placed ? fread(bytes.data(), 1, size, file) : 0);
  fclose(file);
  return bytes;
}

LocalHeader ReadLocalHeader(const std::string& path, uint64_t offset) {
  LocalHeader header;
  const std::string bytes = ReadAt(path, offset, 30 + 65535 + 65535);
  if (bytes.size() < 30 || Little(bytes, 0, 4) != 0x04034b50) return header;
  header.read = true;
  header.versionNeeded = static_cast<uint16_t>(Little(bytes, 4, 2));
  header.compressedSize = static_cast<uint32_t>(Little(bytes, 18, 4));
  const size_t extra = 30 + Little(bytes, 26, 2);
  const size_t extraEnd = extra + Little(bytes, 28, 2);
  for (size_t field = extra; field + 4 <= extraEnd;) {
    const size_t size = Little(bytes, field + 2, 2);
    if (Little(bytes, field, 2) == 0x0001 && size >= 16) {
      header.zip64 = true;
      header.zip64CompressedSize = Little(bytes, field + 4 + 8, 8);
      header.zip64HasOffset = size >= 24;
      if (header.zip64HasOffset) header.zip64Offset = Little(bytes, field + 4 + 16, 8);
    }
    field += 4 + size;
  }
  return header;
}

// A ZIP writer over a file in `tree` whose next entry starts at `offset`. The file stream
// buffers: what it wrote is all on disk once the writer is gone.
class ArchiveFile {
 public:
  ArchiveFile(const TempTree& tree, uint64_t offset) : path_(tree.Path("out.zip")) {
    stream_ = mz_stream_os_create();
    zip_ = mz_zip_create();
    EXPECT_EQ(mz_stream_open(stream_, path_.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE),
              MZ_OK);
    EXPECT_EQ(mz_stream_seek(stream_, static_cast<int64_t>(offset), MZ_SEEK_SET), MZ_OK);
    EXPECT_EQ(mz_zip_open(zip_, stream_, MZ_OPEN_MODE_WRITE), MZ_OK);
  }
  ~ArchiveFile() {
    mz_zip_close(zip_);
    mz_zip_delete(&zip_);
    mz_stream_close(stream_);
    mz_stream_delete(&stream_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  void* zip() const { return zip_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* stream_ = nullptr;
  void* zip_ = nullptr;
};

// The first central record of an archive, found through the end records as a reader
// finds it: whether it carries a ZIP64 field, and the local header offset it records.
struct CentralRecord {
  bool read = false;
  uint16_t versionNeeded = 0;
  bool zip64 = false;
  uint64_t localHeaderOffset = 0;
  int extraFields = 0;
};

CentralRecord ReadFirstCentralRecord(const std::string& path) {
  CentralRecord record;
  // No archive comment: the end record is the last 22 bytes, the ZIP64 locator before it.
  const uint64_t end = std::filesystem::file_size(path);
  const std::string tail = ReadAt(path, end - 22 - 20, 22 + 20);
  if (tail.size() != 42 || Little(tail, 20, 4) != 0x06054b50) return record;
  uint64_t directory = Little(tail, 20 + 16, 4);
  if (directory == 0xFFFFFFFF) {
    if (Little(tail, 0, 4) != 0x07064b50) return record;
    const std::string end64 = ReadAt(path, Little(tail, 8, 8), 56);
    if (end64.size() != 56 || Little(end64, 0, 4) != 0x06064b50) return record;
    directory = Little(end64, 48, 8);
  }
  const std::string bytes = ReadAt(path, directory, 46 + 65535 + 65535);
  if (bytes.size() < 46 || Little(bytes, 0, 4) != 0x02014b50) return record;
  record.read = true;
  record.versionNeeded = static_cast<uint16_t>(Little(bytes, 6, 2));
  record.localHeaderOffset = Little(bytes, 42, 4);
  const bool sizesInZip64[2] = {Little(bytes, 24, 4) == 0xFFFFFFFF,
                                Little(bytes, 20, 4) == 0xFFFFFFFF};
  const size_t extra = 46 + Little(bytes, 28, 2);
  const size_t extraEnd = extra + Little(bytes, 30, 2);
  for (size_t field = extra; field + 4 <= extraEnd;) {
    const size_t size = Little(bytes, field + 2, 2);
    ++record.extraFields;
    if (Little(bytes, field, 2) == 0x0001) {
      record.zip64 = true;
      // Uncompressed size, compressed size, offset: each only when its field is marked.
      size_t value = field + 4 + 8 * (sizesInZip64[0] + sizesInZip64[1]);
      if (record.localHeaderOffset == 0xFFFFFFFF && value + 8 <= field + 4 + size) {
        record.localHeaderOffset = Little(bytes, value, 8);
      }
    }
    field += 4 + size;
  }
  return record;
}

TEST(EntryDescription, BothHeadersCarryZip64ExactlyWhenTheEntryMayNeedIt) {
  // The last offset that the central record's 32-bit field holds, and the first that it
  // marks and moves into a ZIP64 field.
  constexpr uint64_t kLastPlainOffset = 0xFFFFFFFEull;
  constexpr uint64_t kFirstZip64Offset = 0xFFFFFFFFull;
  constexpr uint64_t kStreamed = SMALL_FILE_LIMIT + 1;
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t isFolder;
    uint64_t offset;
    bool zip64;
    bool offsetInLocalZip64;
  };
  const std::vector<Case> cases = {
      {"file whose deflated form always fits", ZIP64_FROM_SIZE - 1, 0, 0, false, false},
      {"file whose deflated form may not fit", ZIP64_FROM_SIZE, 0, 0, true, false},
      {"file of 4 GiB - 1", 0xFFFFFFFFull, 0, 0, true, false},
      {"file above 4 GiB", 5 * GiB, 0, 0, true, false},
      {"small file", 1000, 0, 0, false, false},
      // Some readers refuse a ZIP64 field in the local header of an empty file.
      {"empty file", 0, 0, 0, false, false},
      {"folder", 0, 1, 0, false, false},
      // Up to here the central record holds the entry's offset itself.
      {"folder just below", 0, 1, kLastPlainOffset, false, false},
      {"empty file just below", 0, 0, kLastPlainOffset, false, false},
      {"small file just below", 1000, 0, kLastPlainOffset, false, false},
      {"streamed file just below", kStreamed, 0, kLastPlainOffset, false, false},
      // From here on it needs ZIP64 for the offset, and the local header must say ZIP64 too:
      // a reader that finds an extra field in only one of them compares the two names.
      // Where the offset equals the mark itself, a reader that takes the central record's
      // values into the local header looks for the offset in the local ZIP64 field as well.
      {"folder at", 0, 1, kFirstZip64Offset, true, true},
      {"empty file at", 0, 0, kFirstZip64Offset, true, true},
      {"small file at", 1000, 0, kFirstZip64Offset, true, true},
      {"streamed file at", kStreamed, 0, kFirstZip64Offset, true, true},
      {"file whose deflated form may not fit, at", ZIP64_FROM_SIZE, 0, kFirstZip64Offset, true,
       true},
      {"small file just beyond", 1000, 0, kFirstZip64Offset + 1, true, false},
      {"folder beyond 4 GiB", 0, 1, 5 * GiB, true, false},
      {"empty file beyond 4 GiB", 0, 0, 5 * GiB, true, false},
      {"small file beyond 4 GiB", 1000, 0, 5 * GiB, true, false},
      {"streamed file beyond 4 GiB", kStreamed, 0, 5 * GiB, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    char name[] = "entry";
    ArchiveItem item = {};
    item.entryName = name;
    item.size = c.size;
    item.isFolder = c.isFolder;
    item.attributes = c.isFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    {
      ArchiveFile archive(tree, c.offset);
      mz_zip_file info;
      FillEntryDescription(archive.zip(), &item, name, MZ_COMPRESS_METHOD_DEFLATE, 0, 0,
                           static_cast<int64_t>(c.size), &info);
      ASSERT_EQ(OpenRawEntry(archive.zip(), &info), MZ_OK);
      // The close writes the central record, which must be possible in every case.
      ASSERT_EQ(mz_zip_entry_write_close(archive.zip(), 0, 0, static_cast<int64_t>(c.size)), MZ_OK);
    }
    const LocalHeader header = ReadLocalHeader(tree.Path("out.zip"), c.offset);
    ASSERT_TRUE(header.read);
    EXPECT_EQ(header.zip64, c.zip64);
    EXPECT_EQ(header.versionNeeded >= 45, c.zip64) << header.versionNeeded;
    EXPECT_EQ(header.zip64HasOffset, c.offsetInLocalZip64);
    if (header.zip64HasOffset) {
      EXPECT_EQ(header.zip64Offset, c.offset);
    }
    const CentralRecord central = ReadFirstCentralRecord(tree.Path("out.zip"));
    ASSERT_TRUE(central.read);
    EXPECT_EQ(central.zip64, c.zip64);
    // Nothing but the ZIP64 field, where there is one.
    EXPECT_EQ(central.extraFields, c.zip64 ? 1 : 0);
    EXPECT_EQ(central.versionNeeded, header.versionNeeded);
    EXPECT_EQ(central.localHeaderOffset, c.offset);
  }
}

struct DefaultTableCosts {
  uint32_t longestLiteral = 0;
  double worstMatchBitsPerByte = 0;
  uint32_t fixedBits = 0;  // block header and end-of-block code
};

// What the default Huffman table of the linked isa-l charges, read from the table itself.
DefaultTableCosts ReadDefaultTable() {
  isal_zstream stream;
  isal_deflate_init(&stream);
  const isal_hufftables* table = stream.hufftables;
  DefaultTableCosts costs;
  for (int byte = 0; byte < 256; ++byte) {
    costs.longestLiteral = std::max<uint32_t>(costs.longestLiteral, table->lit_table_sizes[byte]);
  }
  uint32_t longestDistance = 0;
  for (int code = 0; code < 30; ++code) {
    const uint32_t extraBits = code < 4 ? 0 : (code - 2) / 2;
    longestDistance = std::max<uint32_t>(longestDistance, table->dcodes_sizes[code] + extraBits);
  }
  // Level 0 emits matches of 4 to 258 bytes; the length table holds code and extra bits.
  for (int length = 4; length <= 258; ++length) {
    const uint32_t lengthBits = table->len_table[length - 3] & 0x1f;
    costs.worstMatchBitsPerByte =
        std::max(costs.worstMatchBitsPerByte, double(lengthBits + longestDistance) / length);
  }
  costs.fixedBits =
      table->deflate_hdr_count * 8 + table->deflate_hdr_extra_bits + table->lit_table_sizes[256];
  return costs;
}

TEST(DeflateBound, HoldsForTheLinkedTableAndForDataMadeToReachIt) {
  const DefaultTableCosts costs = ReadDefaultTable();
  EXPECT_LE(costs.longestLiteral, DEFLATE_BITS_PER_BYTE);
  EXPECT_LE(costs.worstMatchBitsPerByte, double(DEFLATE_BITS_PER_BYTE));
  // Room for the header, the end code, a closing empty block and the final padding.
  EXPECT_LE(costs.fixedBits / 8 + 64, DEFLATE_OVERHEAD_BYTES);

  // Level-0 deflate in 1 MiB steps, as the streamed entry runs it.
  const auto deflatedSize = [](const std::string& data) {
    isal_zstream stream;
    isal_deflate_init(&stream);
    stream.level = 0;
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    std::vector<uint8_t> output(STREAM_CHUNK_BYTES);
    uint64_t total = 0;
    size_t fed = 0;
    while (stream.internal_state.state != ZSTATE_END) {
      if (stream.avail_in == 0 && fed < data.size()) {
        stream.avail_in =
            static_cast<uint32_t>(std::min<size_t>(STREAM_CHUNK_BYTES, data.size() - fed));
        fed += stream.avail_in;
      }
      stream.end_of_stream = fed == data.size() ? 1 : 0;
      stream.next_out = output.data();
      stream.avail_out = STREAM_CHUNK_BYTES;
      EXPECT_EQ(isal_deflate(&stream), COMP_OK);
      total += STREAM_CHUNK_BYTES - stream.avail_out;
    }
    return total;
  };

  // Random bytes, and random bytes drawn only from the values with the longest codes.
  std::vector<uint8_t> longest;
  {
    isal_zstream stream;
    isal_deflate_init(&stream);
    for (int byte = 0; byte < 256; ++byte) {
      if (stream.hufftables->lit_table_sizes[byte] == costs.longestLiteral) longest.push_back(byte);
    }
  }
  constexpr size_t kSize = 8u << 20;
  std::mt19937 generator(7);
  std::string random(kSize, '\0');
  std::string worst(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) {
    random[i] = static_cast<char>(generator());
    worst[i] = static_cast<char>(longest[generator() % longest.size()]);
  }
  for (const std::string* data : {&random, &worst}) {
    const uint64_t bound = (kSize * DEFLATE_BITS_PER_BYTE + 7) / 8 + DEFLATE_OVERHEAD_BYTES;
    const uint64_t size = deflatedSize(*data);
    EXPECT_LE(size, bound);
    RecordProperty(data == &random ? "random_ratio" : "longest_codes_ratio",
                   std::to_string(double(size) / kSize));
  }
  // The bound is not slack: such data comes within 1 % of it.
  EXPECT_GT(double(deflatedSize(worst)) / kSize, 0.99 * DEFLATE_BITS_PER_BYTE / 8);
}

struct StreamedOutcome {
  int result = -1;
  std::vector<std::string> errorLines;
  LocalHeader header;
};

// Streams a sparse file of `size` bytes through the doubling deflater into an entry at the
// start of a fresh archive.
StreamedOutcome StreamDoubled(uint64_t size) {
  TempTree tree;
  tree.SparseFile("big", size);
  StartRun({{tree.Path("big"), "big"}});
  RunScanner();
  StreamedOutcome outcome;
  std::string path;
  {
    ArchiveFile archive(tree, 0);
    path = archive.path();
    g_doublingDeflater = true;
    CapturedStream progress(1);
    CapturedStream errors(2);
    outcome.result = WriteStreamedEntry(archive.zip(), g_pipeline.items[0]);
    outcome.errorLines = SplitLines(errors.Finish());
    g_doublingDeflater = false;
  }
  outcome.header = ReadLocalHeader(path, 0);
  return outcome;
}

TEST(StreamedEntry, DeflatedSizeBeyondTheLocalHeaderFailsInsteadOfDamagingTheEntry) {
  // Twice 2 GiB + 4 MiB passes 4 GiB in an entry opened without ZIP64: the run must fail
  // before the entry's sizes are cut to 32 bits.
  const StreamedOutcome refused = StreamDoubled(2 * GiB + (4u << 20));
  EXPECT_EQ(refused.result, 1);
  ASSERT_EQ(refused.errorLines.size(), 1u);
  EXPECT_TRUE(std::regex_match(refused.errorLines[0],
                               std::regex("ZIP_ERROR phase=zip_write code=-1 errno=-?[0-9]+")))
      << refused.errorLines[0];
  ASSERT_TRUE(refused.header.read);
  EXPECT_FALSE(refused.header.zip64);

  // With ZIP64 in the local header the same growth is recorded in full.
  const StreamedOutcome recorded = StreamDoubled(ZIP64_FROM_SIZE);
  EXPECT_EQ(recorded.result, 0);
  EXPECT_TRUE(recorded.errorLines.empty()) << recorded.errorLines[0];
  ASSERT_TRUE(recorded.header.zip64);
  EXPECT_EQ(recorded.header.compressedSize, 0xFFFFFFFFu);
  EXPECT_GT(recorded.header.zip64CompressedSize, 2 * ZIP64_FROM_SIZE - STREAM_CHUNK_BYTES);
}

}  // namespace
