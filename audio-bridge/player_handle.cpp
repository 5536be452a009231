// open and release: the only two exports that create and destroy a PlayerHandle.
#include "player_handle.h"

#include <stdlib.h>
#include <string.h>

#include "quiet_sound_library.h"
#include "vemra_audio_native.h"
#include "win32.h"

namespace {

constexpr jsize kMaxPathBytes = 32768;
constexpr float kInitialVolume = 0.6f;

// The engine's own loader would decode every file at the output's sample rate, and its
// seek turns a frame of that rate into a frame of the file one frame of the file too far
// whenever the file's rate divides the output's (8, 12, 16 or 24 kHz at 48 kHz): after a
// seek such a file would end one of its frames short of its length. Decoded at the file's
// own rate, a seek reaches the frame that it names and the sound's cursor, length and
// target are all counted in the file's frames. The engine then converts the rate while it
// mixes, with the same converter and low-pass filter as the loader's, so the samples heard
// are the same.
ma_result StartEngine(PlayerHandle* player) {
  ma_resource_manager_config loader = ma_resource_manager_config_init();
  loader.decodedFormat = ma_format_f32;
  ma_result result = ma_resource_manager_init(&loader, &player->resourceManager);
  if (result != MA_SUCCESS) {
    return result;
  }
  ma_engine_config config = ma_engine_config_init();
  config.pResourceManager = &player->resourceManager;
  config.pitchResampling =
      ma_resampler_config_init(ma_format_f32, 0, 0, 0, ma_resample_algorithm_linear);
  {
    // The engine's start probes the platform's sound backends, and the Linux sound library
    // reports each backend that it cannot open on standard error unless told otherwise.
    const QuietSoundLibrary quiet;
    result = ma_engine_init(&config, &player->engine);
  }
  if (result != MA_SUCCESS) {
    ma_resource_manager_uninit(&player->resourceManager);
  }
  return result;
}

// Tears down an engine that has started but holds no sound yet, its loader, then its block.
void AbandonPlayer(PlayerHandle* player) {
  ma_engine_uninit(&player->engine);
  ma_resource_manager_uninit(&player->resourceManager);
  free(player);
}

// The sound's pitch never changes. Without pitching, a file at the output's rate is mixed as
// decoded, and the engine converts any other rate all the same. The loader's stream reads a
// file in pages of rate / 1000 x 1000 ms of frames, none at all below 1,000 Hz, where every
// read would be answered "busy" for ever; such a file (WAV or FLAC: MP3 has no such rates) is
// loaded whole as stored, a few kilobytes a second, and decoded as it plays.
ma_uint32 SoundFlags(ma_decoder* probe) {
  constexpr ma_uint32 kLowestStreamedRate = 1000;
  ma_uint32 rate = 0;
  ma_decoder_get_data_format(probe, nullptr, nullptr, &rate, nullptr, 0);
  return MA_SOUND_FLAG_NO_PITCH | (rate >= kLowestStreamedRate ? MA_SOUND_FLAG_STREAM : 0);
}

// The engine's stream loader reports a file that it cannot open or decode from its job
// thread, and that thread still writes into the sound's data-source block after the
// waiting caller has been told and has freed the block. A decoder probe on this thread
// first keeps such files away from the loader, so a failed open never races it.
ma_result OpenStreamedSound(ma_engine* engine, const char* text, const WCHAR* wide,
                            ma_sound* sound) {
  ma_decoder probe;
#ifdef _WIN32
  (void)text;
  ma_result result = ma_decoder_init_file_w(wide, nullptr, &probe);
  if (result == MA_SUCCESS) {
    const ma_uint32 flags = SoundFlags(&probe);
    ma_decoder_uninit(&probe);
    result = ma_sound_init_from_file_w(engine, wide, flags, nullptr, nullptr, sound);
  }
#else
  // On POSIX the engine would turn a wide path back into bytes through the C library's
  // locale and lose every non-ASCII name outside a UTF-8 locale. The text has just proved
  // to be well-formed UTF-8, which is the file system's own form here.
  (void)wide;
  ma_result result = ma_decoder_init_file(text, nullptr, &probe);
  if (result == MA_SUCCESS) {
    const ma_uint32 flags = SoundFlags(&probe);
    ma_decoder_uninit(&probe);
    result = ma_sound_init_from_file(engine, text, flags, nullptr, nullptr, sound);
  }
#endif
  return result;
}

// Reads of the stream end at the length that the decoder reported. After a seek the MP3
// decoder lands on its target but no longer stops where the music ends: it reads on through
// as many frames as the encoder's delay (1,105 of them), so the stream would read past its
// length, and its cursor, taken modulo the length, would wrap round to the start just
// before the end. A sound whose
// length is unknown has no bound.
void EndReadsAtLength(ma_sound* sound) {
  ma_uint64 length = 0;
  if (ma_sound_get_length_in_pcm_frames(sound, &length) == MA_SUCCESS && length > 0) {
    ma_data_source_set_range_in_pcm_frames(ma_sound_get_data_source(sound), 0, length);
  }
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL
Java_com_pellucor_desktop_VemraAudioNative_open(JNIEnv* env, jclass, jbyteArray path) {
  if (path == nullptr) {
    return 0;
  }
  const jsize length = env->GetArrayLength(path);
  if (length < 1 || length > kMaxPathBytes) {
    return 0;
  }
  // One byte more than copied, so the text ends with a zero byte of its own.
  char* text = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
  if (text == nullptr) {
    return 0;
  }
  env->GetByteArrayRegion(path, 0, length, reinterpret_cast<jbyte*>(text));
  if (env->ExceptionCheck()) {
    // The VM's exception stays pending for the Java caller.
    free(text);
    return 0;
  }
  if (memchr(text, 0, static_cast<size_t>(length)) != nullptr) {
    free(text);
    return 0;
  }

  PlayerHandle* player = static_cast<PlayerHandle*>(calloc(1, sizeof(PlayerHandle)));
  if (player == nullptr) {
    free(text);
    return 0;
  }
  // The engine creates its own context, which walks the platform's backends down to the
  // silent null device when there is no sound hardware.
  if (StartEngine(player) != MA_SUCCESS) {
    // A failed start has already released what it created.
    free(text);
    free(player);
    return 0;
  }

  const int wideCount = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (wideCount <= 0) {
    free(text);
    AbandonPlayer(player);
    return 0;
  }
  WCHAR* wide = static_cast<WCHAR*>(calloc(static_cast<size_t>(wideCount), sizeof(WCHAR)));
  if (wide == nullptr) {
    free(text);
    AbandonPlayer(player);
    return 0;
  }
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, wideCount);

  const ma_result opened = OpenStreamedSound(&player->engine, text, wide, &player->sound);
  free(wide);
  free(text);
  if (opened != MA_SUCCESS) {
    // A failed sound init leaves nothing of the sound to tear down.
    AbandonPlayer(player);
    return 0;
  }

  EndReadsAtLength(&player->sound);
  FeedSoundThroughStream(&player->feed, &player->sound);
  ma_sound_set_volume(&player->sound, kInitialVolume);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(player));
}

extern "C" JNIEXPORT void JNICALL Java_com_pellucor_desktop_VemraAudioNative_release(JNIEnv*,
                                                                                     jclass,
                                                                                     jlong handle) {
  if (handle == 0) {
    return;
  }
  PlayerHandle* player = PlayerFromHandle(handle);
  // The sound leaves the mixing while its engine is still whole, and the engine stops
  // before the loader that feeds it; the block goes only when no audio thread can touch it
  // any more.
  ma_sound_uninit(&player->sound);
  ma_engine_uninit(&player->engine);
  ma_resource_manager_uninit(&player->resourceManager);
  free(player);
}
