// What a handle plays, rendered without a sound device: the test stops the engine's device
// and pulls the engine's mix itself, one device period at a time as the device's thread
// does, while it drives the exports. The heard audio is then found in the file it came from
// by cross-correlation, so a test sees what a listener would hear, and when.
#include <gtest/gtest.h>
#include <jni.h>
#include <miniaudio.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "player_handle.h"
#include "stub_env.h"
#include "test_media.h"
#include "vemra_audio_native.h"

namespace {

constexpr int kPosition = 0;
constexpr int kDuration = 1;
constexpr int kAtEnd = 3;
constexpr int kPlaying = 4;

// White noise, never exactly 0, so the first sample that is not silence marks where a
// sound begins to be heard and any stretch of it names one place in the file.
std::vector<int16_t> Noise(size_t frames) {
  std::vector<int16_t> samples(frames);
  uint32_t state = 2463534242u;
  for (int16_t& s : samples) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    s = static_cast<int16_t>(static_cast<int>(state % 40001) - 20000);
    if (s == 0) s = 1;
  }
  return samples;
}

size_t FirstSound(const std::vector<float>& heard, size_t from) {
  while (from < heard.size() && heard[from] == 0.0f) from++;
  return from;
}

class Rendered {
 public:
  Rendered(StubEnv* env, const std::string& path) : env_(env) {
    StubByteArray array = BytesOf(path);
    handle_ = Java_com_pellucor_desktop_VemraAudioNative_open(env_, nullptr, &array);
    if (handle_ == 0) return;
    engine_ = &PlayerFromHandle(handle_)->engine;
    // From here on only this thread mixes.
    EXPECT_EQ(ma_engine_stop(engine_), MA_SUCCESS);
    period_ = ma_node_graph_get_processing_size_in_frames(&engine_->nodeGraph);
    if (period_ == 0) period_ = ma_engine_get_sample_rate(engine_) / 100;
  }
  ~Rendered() { Java_com_pellucor_desktop_VemraAudioNative_release(env_, nullptr, handle_); }

  bool Opened() const { return handle_ != 0; }
  jlong Handle() const { return handle_; }
  double OutputRate() const { return ma_engine_get_sample_rate(engine_); }
  // The first channel of everything mixed so far.
  const std::vector<float>& Heard() const { return heard_; }

  void Render(double seconds) {
    const auto passes = static_cast<int>(std::ceil(seconds * OutputRate() / period_));
    for (int i = 0; i < passes; i++) Pass();
  }

  // A seek is carried out by the loader's thread while the mix goes on without the sound,
  // so the mix is pulled until the sound is heard again, waiting a little between silent
  // periods; then for `seconds` more. Returns the first output frame heard, or the end.
  size_t RenderFromSound(double seconds) {
    const size_t from = heard_.size();
    for (int tries = 0; tries < 10000 && FirstSound(heard_, from) == heard_.size(); tries++) {
      Pass();
      if (FirstSound(heard_, from) == heard_.size()) usleep(1000);
    }
    const size_t first = FirstSound(heard_, from);
    Render(seconds);
    return first;
  }

  void Pass() {
    const ma_uint32 channels = ma_engine_get_channels(engine_);
    std::vector<float> mix(static_cast<size_t>(period_) * channels);
    ASSERT_EQ(ma_engine_read_pcm_frames(engine_, mix.data(), period_, nullptr), MA_SUCCESS);
    for (size_t i = 0; i < period_; i++) heard_.push_back(mix[i * channels]);
  }

  std::vector<jdouble> State() {
    jdoubleArray array = Java_com_pellucor_desktop_VemraAudioNative_state(env_, nullptr, handle_);
    return static_cast<StubDoubleArray*>(array)->values;
  }

 private:
  StubEnv* env_;
  jlong handle_ = 0;
  ma_engine* engine_ = nullptr;
  ma_uint32 period_ = 0;
  std::vector<float> heard_;
};

// The frame of the source at which `window` of its frames best match what is heard from
// output frame `from` on, the output being sampled at the source's rate.
size_t Locate(const std::vector<int16_t>& source, double sourceRate,
              const std::vector<float>& heard, size_t from, double outputRate, size_t window) {
  std::vector<double> h(window);
  double hh = 0;
  for (size_t j = 0; j < window; j++) {
    const auto at = from + static_cast<size_t>(std::lround(j * outputRate / sourceRate));
    h[j] = at < heard.size() ? heard[at] : 0.0;
    hh += h[j] * h[j];
  }
  // The energy of every stretch of the source, from running sums.
  std::vector<double> energy(source.size() + 1, 0.0);
  for (size_t i = 0; i < source.size(); i++) {
    energy[i + 1] = energy[i] + static_cast<double>(source[i]) * source[i];
  }
  size_t best = 0;
  double bestScore = -2;
  for (size_t k = 0; k + window <= source.size(); k++) {
    double sh = 0;
    for (size_t j = 0; j < window; j++) sh += source[k + j] * h[j];
    const double score = sh / std::sqrt((energy[k + window] - energy[k]) * hh + 1e-30);
    if (score > bestScore) {
      bestScore = score;
      best = k;
    }
  }
  return best;
}

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "vemraaudio-render-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(system(("rm -rf '" + *dir_ + "'").c_str()), 0);
    delete dir_;
  }
  static std::string* dir_;
  StubEnv env_;
};

std::string* RenderTest::dir_ = nullptr;

// Below 1,000 Hz the loader's stream pages hold no frames at all, so every read of such a
// file is answered "busy" and the sound neither advances nor ends.
TEST_F(RenderTest, FilesBelowOneKilohertzPlayToTheirEnd) {
  const std::string flac = FLAC_PROGRAM;
  for (int rate : {8, 500, 999}) {
    std::vector<int16_t> samples;
    for (int i = 0; i < 2 * rate; i++) {
      samples.push_back(static_cast<int16_t>(12000 * std::sin(2 * M_PI * 0.3 * i)));
    }
    const std::string wav = *dir_ + "/low" + std::to_string(rate) + ".wav";
    WriteWav(wav, rate, 1, samples);
    const std::string encoded = wav + ".flac";
    ASSERT_EQ(system(("'" + flac + "' --silent -f -o '" + encoded + "' '" + wav + "'").c_str()), 0);
    for (const std::string& file : {wav, encoded}) {
      SCOPED_TRACE(file);
      Rendered player(&env_, file);
      ASSERT_TRUE(player.Opened());
      ASSERT_EQ(player.State()[kDuration], 2.0);
      ASSERT_TRUE(
          Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, player.Handle(), 1.0));
      ASSERT_TRUE(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, player.Handle()));
      // A hang is 5 s of output without an end; playing on from 1.0 takes 1 s.
      std::vector<jdouble> state = player.State();
      int passes = 0;
      while (!(state[kAtEnd] == 1.0 && state[kPlaying] == 0.0) && passes < 500) {
        player.Pass();
        passes++;
        state = player.State();
        ASSERT_GE(state[kPosition], 1.0);
        ASSERT_LE(state[kPosition], 2.0);
      }
      EXPECT_EQ(state, (std::vector<jdouble>{2.0, 2.0, static_cast<double>(0.6f), 1.0, 0.0}));
      // The last frame or two go into the rate converter and are not heard before the end.
      const size_t first = FirstSound(player.Heard(), 0);
      size_t last = player.Heard().size();
      while (last > first && player.Heard()[last - 1] == 0.0f) last--;
      const double heard = (last - first) / player.OutputRate();
      EXPECT_GE(heard, 1.0 - 2.0 / rate - 0.03);
      EXPECT_LE(heard, 1.03);
    }
  }
}

// The sound reads the file ahead of what it mixes, at the file's rate; what it has read and
// not mixed when a seek comes must not be heard after the seek, nor counted in the position.
TEST_F(RenderTest, AfterASeekTheTargetIsHeardAtEveryRate) {
  constexpr double kSeconds = 2.0;
  constexpr double kPause = 0.55;
  constexpr double kTarget = 1.2;
  constexpr size_t kWindow = 128;
  const std::string lame = LAME_PROGRAM;
  struct Case {
    int rate;
    bool mp3;
  };
  // The MP3s carry the encoder's delay in their tag, as lame writes them.
  for (const Case& c : {Case{8000, false}, Case{11025, false}, Case{22050, false},
                        Case{48000, false}, Case{44100, true}, Case{48000, true}}) {
    const int rate = c.rate;
    const std::vector<int16_t> noise = Noise(static_cast<size_t>(kSeconds * rate));
    std::string file = *dir_ + "/noise" + std::to_string(rate) + ".wav";
    WriteWav(file, rate, 1, noise);
    if (c.mp3) {
      ASSERT_EQ(system(("'" + lame + "' --silent '" + file + "' '" + file + ".mp3'").c_str()), 0);
      file += ".mp3";
    }
    // The resampler's own delay: a few of the file's frames.
    const double slack = 3;
    for (bool paused : {true, false}) {
      SCOPED_TRACE(file + (paused ? ", seek while paused" : ", seek while playing"));
      Rendered player(&env_, file);
      ASSERT_TRUE(player.Opened());
      ASSERT_TRUE(Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, player.Handle()));
      player.Render(kPause);
      const double outputRate = player.OutputRate();
      if (paused) {
        Java_com_pellucor_desktop_VemraAudioNative_pause(&env_, nullptr, player.Handle());
        const size_t stop = player.Heard().size();
        player.Render(0.05);
        const auto span = static_cast<size_t>(std::ceil(kWindow * outputRate / rate));
        const size_t heardEnd =
            Locate(noise, rate, player.Heard(), stop - span, outputRate, kWindow) + kWindow;
        const double position = player.State()[kPosition] * rate;
        // Besides the resampler's delay, what the sound has read and not yet mixed: about a
        // millisecond of the file.
        EXPECT_NEAR(position, static_cast<double>(heardEnd), slack + rate / 500.0)
            << "position while paused against the last frame heard";
      }
      ASSERT_TRUE(Java_com_pellucor_desktop_VemraAudioNative_seek(&env_, nullptr, player.Handle(),
                                                                  kTarget));
      if (paused) {
        ASSERT_TRUE(
            Java_com_pellucor_desktop_VemraAudioNative_play(&env_, nullptr, player.Handle()));
      }
      const size_t first = player.RenderFromSound(0.1);
      ASSERT_LT(first, player.Heard().size()) << "nothing heard after the seek";
      const size_t found = Locate(noise, rate, player.Heard(), first, outputRate, kWindow);
      EXPECT_NEAR(static_cast<double>(found), kTarget * rate, slack)
          << "the first audio after the seek comes from " << found / static_cast<double>(rate)
          << " s of the file";
    }
  }
}

}  // namespace
