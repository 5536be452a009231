// Calls the exports through a JNI environment of our own (stub_env.h).
#include "stub_env.h"

#include <gtest/gtest.h>
#include <jni.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_media.h"
#include "vemra_audio_native.h"

namespace {

// A 440 Hz sine, 16-bit stereo PCM at 48 kHz.
void WriteTone(const std::string& path, int frames) {
  std::vector<int16_t> samples;
  for (int i = 0; i < frames; i++) {
    const auto v = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    samples.push_back(v);
    samples.push_back(v);
  }
  WriteWav(path, 48000, 2, samples);
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// While the loader decodes its way to a far MP3 target it keeps a core busy, far more than
// the mixing of a playing sound does: that is how the tests tell that a seek is under way.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class StubEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "vemraaudio-stub-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    WriteTone(Tone(), 48000);
  }
  static void TearDownTestSuite() {
    std::string command = "rm -rf '" + *dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    delete dir_;
  }
  static std::string Tone() { return *dir_ + "/tone.wav"; }

  // An hour of 128 kbit/s MP3 without lame's info tag: one 10 s encoding, repeated. A seek
  // near its end decodes every frame before the target, for seconds.
  static std::string HourOfMp3() {
    const std::string mp3 = *dir_ + "/hour.mp3";
    if (access(mp3.c_str(), F_OK) == 0) {
      return mp3;
    }
    const char* lame = getenv("LAME");
    if (lame == nullptr) {
      return "";
    }
    const std::string wav = *dir_ + "/ten.wav";
    const std::string chunk = *dir_ + "/ten.mp3";
    WriteTone(wav, 480000);
    const std::string command =
        std::string("'") + lame + "' --silent -t -b 128 '" + wav + "' '" + chunk + "' 2>/dev/null";
    if (system(command.c_str()) != 0) {
      return "";
    }
    std::ifstream in(chunk, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(mp3, std::ios::binary);
    for (int i = 0; i < 360; i++) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return out.good() ? mp3 : "";
  }

  double Position(jlong handle) {
    const std::vector<jdouble> state = State(handle);
    return state.empty() ? -1.0 : state[0];
  }

  // Seconds until playback has moved on from target, or a negative value at the deadline.
  double SecondsUntilPlayingOn(jlong handle, double target, double since) {
    while (WallSeconds() - since < 180.0) {
      if (Position(handle) > target + 0.1) {
        return WallSeconds() - since;
      }
      usleep(5000);
    }
    return -1.0;
  }

  jlong Open(const std::string& path) {
    StubByteArray array = BytesOf(path);
    return Java_com_pellucor_desktop_VemraAudioNative_open(&env_, nullptr, &array);
  }

  std::vector<jdouble> State(jlong handle) {
    jdoubleArray array = Java_com_pellucor_desktop_VemraAudioNative_state(&env_, nullptr, handle);
    if (array == nullptr) {
      return {};
    }
    return static_cast<StubDoubleArray*>(array)->values;
  }

  static std::string* dir_;
  StubEnv env_;
};

std::string* StubEnvTest::dir_ = nullptr;

TEST_F(StubEnvTest, OpenRefusesBadLengthsBeforeCopying) {
  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_open(&env_, nullptr, nullptr), 0);
  EXPECT_EQ(env_.calls, 0);

  for (size_t length : {size_t{0}, size_t{32769}, size_t{100000}}) {
    SCOPED_TRACE(length);
    env_.lastCopyLength = -1;
    StubByteArray array = BytesOf(std::string(length, 'a'));
    EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_open(&env_, nullptr, &array), 0);
    EXPECT_EQ(env_.lastCopyLength, -1) << "copied although the length is out of range";
  }

  // The largest accepted path is copied whole and still gets its terminating zero; it names
  // no file (far beyond the system's path limit), so the open itself fails.
  std::string longest = "/" + std::string(32767, 'a');
  EXPECT_EQ(Open(longest), 0);
  EXPECT_EQ(env_.lastCopyLength, 32768);
  EXPECT_FALSE(env_.pending);
}

TEST_F(StubEnvTest, OpenLeavesTheVmExceptionPending) {
  env_.raiseOnCopy = true;
  EXPECT_EQ(Open(Tone()), 0);
  EXPECT_TRUE(env_.pending) << "the exception must reach the Java caller";
}

TEST_F(StubEnvTest, OpenRefusesZeroBytesAndMalformedText) {
  const std::string tone = Tone();
  // Each names the tone, or a copy of it, except for the byte that must be refused.
  struct Case {
    const char* what;
    std::string path;
  };
  std::vector<Case> cases = {
      {"zero byte first", std::string(1, '\0') + tone},
      {"zero byte inside", *dir_ + std::string(1, '\0') + "/tone.wav"},
      {"zero byte trailing", tone + std::string(1, '\0')},
  };
  for (const char* name : {"s\x80x", "t\xC3x", "o\xC0\xAF", "u\xED\xA0\x80", "b\xF4\x90\x80\x80"}) {
    const std::string path = *dir_ + "/" + name;
    ASSERT_EQ(link(tone.c_str(), path.c_str()), 0) << name;
    cases.push_back({"malformed UTF-8 name", path});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const jlong handle = Open(c.path);
    EXPECT_EQ(handle, 0);
    Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
  }
  EXPECT_FALSE(env_.pending);

  const std::string control = *dir_ + "/v\xC3\xA9.wav";
  ASSERT_EQ(link(tone.c_str(), control.c_str()), 0);
  const jlong handle = Open(control);
  EXPECT_NE(handle, 0) << "a well-formed non-ASCII name must open";
  Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
}

TEST_F(StubEnvTest, OpenRefusesWhatNoDecoderTakes) {
  const std::string text = *dir_ + "/notes.mp3";
  std::ofstream(text) << "not audio at all\n";
  const std::string empty = *dir_ + "/empty.wav";
  std::ofstream(empty).close();
  // Repeated: a refused file must never leave the engine's loader thread writing into
  // memory that the failed open has already freed (the sanitizer build sees that race
  // within a few dozen opens).
  for (int round = 0; round < 30; ++round) {
    for (const std::string& path : {*dir_ + "/missing.wav", text, empty, *dir_}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Open(path), 0);
    }
  }
}

// One thread keeps renaming the tone, a second of 500 Hz audio (which open reads the file
// twice for) and a text file in turn onto the same path while opens run on it, so the file
// can change between any two steps of an open. Whichever the loader finds, a refused open
// must leave no thread of the engine writing into memory that it has freed (the sanitizer
// build used to see that within a hundred opens), and a handle that opens holds a second.
TEST_F(StubEnvTest, OpenWhileTheFileIsReplaced) {
  constexpr int kOpens = 400;
  const std::string path = *dir_ + "/replaced.wav";
  const std::string text = *dir_ + "/replacement.txt";
  const std::string staged = *dir_ + "/staged";
  const std::string slow = *dir_ + "/slow.wav";
  std::ofstream(text) << "not audio at all\n";
  WriteWav(slow, 500, 1, std::vector<int16_t>(500, 4000));
  const std::string tone = Tone();
  const std::string* files[] = {&tone, &slow, &text};
  std::atomic<bool> stop{false};
  std::atomic<int> swapFailures{0};
  std::thread swapper([&] {
    for (unsigned round = 0; !stop.load(); ++round) {
      const std::string& source = *files[round % 3];
      if (link(source.c_str(), staged.c_str()) != 0 || rename(staged.c_str(), path.c_str()) != 0) {
        swapFailures++;
        return;
      }
    }
  });
  int opened = 0;
  int refused = 0;
  for (int i = 0; i < kOpens && swapFailures.load() == 0; ++i) {
    const jlong handle = Open(path);
    if (handle == 0) {
      refused++;
      continue;
    }
    opened++;
    const std::vector<jdouble> state = State(handle);
    EXPECT_EQ(state.size() > 1 ? state[1] : -1.0, 1.0) << "open " << i << " holds something else";
    Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(swapFailures.load(), 0);
  // Both outcomes must have come up, or the file never changed under an open.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(env_.pending);
}

// The Java application releases a track when its user closes it, also while a seek far into a
// long MP3 is still decoding its way to the target: release must not wait for that (it used
// to, for as long as the rest of the seek took: 3.8 s here in the optimised build).
TEST_F(StubEnvTest, ReleaseDuringAFarMp3Seek) {
  const std::string mp3 = HourOfMp3();
  if (mp3.empty()) {
    GTEST_SKIP() << "LAME (the lame program) is not set or failed";
  }
  const jlong handle = Open(mp3);
  ASSERT_NE(handle, 0);
  const double duration = State(handle)[1];
  ASSERT_GT(duration, 3500.0);
  ASSERT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, duration - 5),
            JNI_TRUE);
  ASSERT_EQ(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, handle), JNI_TRUE);
  const double cpu = CpuSeconds();
  const double started = WallSeconds();
  while (CpuSeconds() - cpu < 0.2 && WallSeconds() - started < 30.0) {
    usleep(5000);
  }
  ASSERT_GE(CpuSeconds() - cpu, 0.2) << "the seek never got under way";
  ASSERT_LT(Position(handle), duration - 4.9) << "the seek is over already";
  const double releasing = WallSeconds();
  Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
  EXPECT_LT(WallSeconds() - releasing, 1.0) << "release waited for the seek";
}

// Dragging a slider seeks again and again before the earlier seeks have been carried out.
// Each seek back in an MP3 decodes from the start of the file, and one after another they
// used to add up (20 seeks here: about 9 times what one took); a new target must replace
// the ones not yet reached, so the burst settles in about the time its last seek takes.
TEST_F(StubEnvTest, Mp3SeekBurstCostsAboutItsLastSeek) {
  const std::string mp3 = HourOfMp3();
  if (mp3.empty()) {
    GTEST_SKIP() << "LAME (the lame program) is not set or failed";
  }
  const jlong handle = Open(mp3);
  ASSERT_NE(handle, 0);
  ASSERT_EQ(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, handle), JNI_TRUE);
  ASSERT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, 200.0),
            JNI_TRUE);
  const double single = SecondsUntilPlayingOn(handle, 200.0, WallSeconds());
  ASSERT_GT(single, 0.0) << "one seek never ended";

  double target = 200.0;
  for (int i = 0; i < 20; i++) {
    target -= 5.0;
    ASSERT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, target),
              JNI_TRUE);
    // A drag's pace: each target reaches the stream on its own.
    usleep(25000);
  }
  const double burst = SecondsUntilPlayingOn(handle, target, WallSeconds() - 0.025);
  ASSERT_GT(burst, 0.0) << "the burst never ended";
  EXPECT_LT(burst, 2 * single) << "one seek to 200 s took " << single << " s";
  Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
}

TEST_F(StubEnvTest, HandleZeroCallsNothing) {
  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, 0), JNI_FALSE);
  Java_com_pellucor_desktop_VemraAudioNative_pause(&env_, nullptr, 0);
  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, 0, 0.5), JNI_FALSE);
  Java_com_pellucor_desktop_VemraAudioNative_volume(&env_, nullptr, 0, 0.5f);
  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_state(&env_, nullptr, 0), nullptr);
  Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, 0);
  EXPECT_EQ(env_.calls, 0);
}

TEST_F(StubEnvTest, LiveHandleThroughEveryExport) {
  const jlong handle = Open(Tone());
  ASSERT_NE(handle, 0);
  EXPECT_EQ(State(handle), (std::vector<jdouble>{0.0, 1.0, static_cast<double>(0.6f), 0.0, 0.0}));

  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, 0.25),
            JNI_TRUE);
  EXPECT_EQ(State(handle)[0], 0.25);
  // Far past the end, up to the largest double: lands at the end, with no frame index
  // computed out of range.
  for (double past : {7.0, 1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(past);
    EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, past),
              JNI_TRUE);
    EXPECT_EQ(State(handle)[0], 1.0);
  }
  for (double bad : {-0.001, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, bad),
              JNI_FALSE);
    EXPECT_EQ(State(handle)[0], 1.0);
  }

  Java_com_pellucor_desktop_VemraAudioNative_volume(&env_, nullptr, handle, 0.5f);
  Java_com_pellucor_desktop_VemraAudioNative_volume(&env_, nullptr, handle, std::nanf(""));
  EXPECT_EQ(State(handle)[2], 0.5);

  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, 0.0), JNI_TRUE);
  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, handle), JNI_TRUE);
  EXPECT_EQ(State(handle)[4], 1.0);
  Java_com_pellucor_desktop_VemraAudioNative_pause(&env_, nullptr, handle);
  EXPECT_EQ(State(handle)[4], 0.0);
  // Released while the engine's threads still stream the file: they must be gone before
  // the block is freed.
  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, handle), JNI_TRUE);
  Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
  EXPECT_FALSE(env_.pending);
}

// A sound whose length the decoder cannot tell has no end to hold a far seek at: the
// frame index must still be one that converts and reads back as a position of at least 0.
TEST_F(StubEnvTest, FarSeeksWithoutAKnownLength) {
  const char* flac = getenv("FLAC");
  if (flac == nullptr) {
    GTEST_SKIP() << "FLAC (the flac program) is not set";
  }
  // Encoded from standard input, which cannot be rewound, so the header keeps 0 samples.
  const std::string unknown = *dir_ + "/nolength.flac";
  const std::string command = std::string("'") + flac + "' --silent --ignore-chunk-sizes -c - <'" +
                              Tone() + "' >'" + unknown + "' 2>/dev/null";
  ASSERT_EQ(system(command.c_str()), 0);
  for (double target : {2e14, 4e14, 1e25, 1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(target);
    const jlong handle = Open(unknown);
    ASSERT_NE(handle, 0);
    ASSERT_EQ(State(handle)[1], 0.0) << "the file's length must be unknown";
    EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, handle, target),
              JNI_TRUE);
    EXPECT_GE(State(handle)[0], 0.0);
    EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, handle), JNI_TRUE);
    EXPECT_GE(State(handle)[0], 0.0);
    Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
  }
}

TEST_F(StubEnvTest, StateReturnsNullWhenTheArrayCannotBeMade) {
  const jlong handle = Open(Tone());
  ASSERT_NE(handle, 0);
  env_.refuseNewArray = true;
  EXPECT_EQ(Java_com_pellucor_desktop_VemraAudioNative_state(&env_, nullptr, handle), nullptr);
  EXPECT_EQ(env_.regionsSet, 0) << "nothing may be copied into a null array";
  EXPECT_TRUE(env_.pending) << "the VM's exception stays for the Java caller";
  Java_com_pellucor_desktop_VemraAudioNative_release(&env_, nullptr, handle);
}

}  // namespace
