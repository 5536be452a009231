// The archive's write buffer over a real file stream: whatever mix of writes and seeks the
// ZIP handle makes, the file must end up byte for byte as if every write had gone straight
// to it, and a write the file refuses must surface as a failure.
#include <gtest/gtest.h>
#include <mz.h>
#include <mz_strm.h>
#include <mz_strm_os.h>

#include <random>
#include <string>

#include "buffered_output.h"
#include "pipeline_test_support.h"

namespace {

constexpr size_t kMiB = 1 << 20;

struct Streams {
  void* file = mz_stream_os_create();
  void* buffered = CreateBufferedOutputStream();
  Streams() { mz_stream_set_base(buffered, file); }
  ~Streams() {
    mz_stream_delete(&buffered);
    mz_stream_delete(&file);
  }
};

// Bytes that tell one write from another: a fill of its own with a random head. Cheap to
// make even under the sanitizers, which matters with writes of several MiB.
std::string WriteBytes(size_t size, std::mt19937& random) {
  std::string bytes(size, static_cast<char>(random()));
  const std::string head = RandomBytes(size < 16 ? size : 16, random());
  bytes.replace(0, head.size(), head);
  return bytes;
}

// Applies a write to the model file: a plain byte vector, grown with zeros over any gap.
void ModelWrite(std::string* model, size_t position, const std::string& bytes) {
  if (model->size() < position + bytes.size()) model->resize(position + bytes.size(), '\0');
  model->replace(position, bytes.size(), bytes);
}

// The access patterns of an archive (data, then a seek back to patch a header, then on at
// the end) and random mixes of them, with sizes around the buffer's capacity.
TEST(BufferedOutput, FileMatchesEveryWriteAndSeek) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempTree tree;
    const std::string path = tree.Path("out.zip");
    Streams streams;
    ASSERT_EQ(mz_stream_open(streams.buffered, path.c_str(),
                             MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE),
              MZ_OK);
    std::mt19937 random(seed);
    const size_t sizes[] = {0, 1, 30, 4096, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB};
    std::string model;
    size_t position = 0;
    for (int step = 0; step < 60; ++step) {
      switch (random() % 4) {
        case 0:
        case 1: {  // write
          const size_t size = random() % 3 == 0 ? sizes[random() % 8] : random() % 70000;
          const std::string bytes = WriteBytes(size, random);
          ASSERT_EQ(mz_stream_write(streams.buffered, bytes.data(), int32_t(size)),
                    int32_t(size));
          ModelWrite(&model, position, bytes);
          position += size;
          break;
        }
        case 2: {  // back into what was written, as a header patch does
          if (model.empty()) break;
          position = random() % model.size();
          ASSERT_EQ(mz_stream_seek(streams.buffered, int64_t(position), MZ_SEEK_SET), MZ_OK);
          const std::string patch = WriteBytes(1 + random() % 40, random);
          ASSERT_EQ(mz_stream_write(streams.buffered, patch.data(), int32_t(patch.size())),
                    int32_t(patch.size()));
          ModelWrite(&model, position, patch);
          position += patch.size();
          break;
        }
        case 3:  // on at the end, from the end or from here
          if (random() % 2 == 0) {
            ASSERT_EQ(mz_stream_seek(streams.buffered, 0, MZ_SEEK_END), MZ_OK);
          } else {
            ASSERT_EQ(mz_stream_seek(streams.buffered, int64_t(model.size() - position),
                                     MZ_SEEK_CUR),
                      MZ_OK);
          }
          position = model.size();
          break;
      }
      ASSERT_EQ(mz_stream_tell(streams.buffered), int64_t(position));
    }
    ASSERT_EQ(mz_stream_close(streams.buffered), MZ_OK);
    const std::string written = ReadWholeFile(path);
    ASSERT_EQ(written.size(), model.size());
    EXPECT_TRUE(written == model);
  }
}

// /dev/full takes the open and refuses every write: a small write is held and fails at
// the close, one larger than the buffer fails at once (the close has nothing left to
// report then); neither is lost silently.
TEST(BufferedOutput, RefusedWritesFail) {
  const std::string small(100, 'x');
  const std::string large(2 * kMiB, 'y');
  {
    Streams streams;
    ASSERT_EQ(mz_stream_open(streams.buffered, "/dev/full",
                             MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE), MZ_OK);
    EXPECT_EQ(mz_stream_write(streams.buffered, small.data(), int32_t(small.size())),
              int32_t(small.size()));
    EXPECT_NE(mz_stream_close(streams.buffered), MZ_OK);
  }
  {
    Streams streams;
    ASSERT_EQ(mz_stream_open(streams.buffered, "/dev/full",
                             MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE), MZ_OK);
    EXPECT_EQ(mz_stream_write(streams.buffered, small.data(), int32_t(small.size())),
              int32_t(small.size()));
    EXPECT_LT(mz_stream_write(streams.buffered, large.data(), int32_t(large.size())), 0);
    mz_stream_close(streams.buffered);
  }
}

}  // namespace
