// open and release: the only two exports that create and destroy a PlayerHandle.
#include "player_handle.h"

#include <stdlib.h>
#include <string.h>

#include "interruptible_decoder.h"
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
  // So that neither release nor a newer seek waits for a seek that decodes its way far into
  // a long MP3.
  UseInterruptibleDecoders(&loader, &player->stream);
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

// Tears down an engine that has started but holds no sound yet, then its loader, whose
// uninit joins the job thread, and only then the block that thread may still write into.
void AbandonPlayer(PlayerHandle* player) {
  ma_engine_uninit(&player->engine);
  ma_resource_manager_uninit(&player->resourceManager);
  free(player);
}

// The loader's stream reads a file in pages of rate / 1000 x 1000 ms of frames, none at all
// below 1,000 Hz, where every read would be answered "busy" for ever. Such a file (WAV or
// FLAC: MP3 has no such rates) is a few kilobytes a second, and the mixing thread decodes it
// straight from the file as it plays.
constexpr ma_uint32 kLowestStreamedRate = 1000;

// Opens the file as a stream in the handle's own block. After a failed load the loader's job
// thread still writes into the stream once it has told the waiting caller; the block is
// freed only after that thread has been joined (AbandonPlayer), so that write never reaches
// freed memory, whatever the file turned into between any two steps of the open.
ma_result OpenSource(PlayerHandle* player, const char* text, const WCHAR* wide) {
  ma_resource_manager_data_source_config config = ma_resource_manager_data_source_config_init();
#ifdef _WIN32
  (void)text;
  config.pFilePathW = wide;
#else
  // On POSIX the engine would turn a wide path back into bytes through the C library's
  // locale and lose every non-ASCII name outside a UTF-8 locale. The text has just proved
  // to be well-formed UTF-8, which is the file system's own form here.
  (void)wide;
  config.pFilePath = text;
#endif
  // Without the asynchronous flag the call returns once the file is open and the first
  // pages are decoded, or with the loader's error.
  ma_result result =
      ma_resource_manager_data_stream_init_ex(&player->resourceManager, &config, &player->stream);
  if (result != MA_SUCCESS) {
    return result;
  }
  ma_uint32 rate = 0;
  ma_data_source_get_data_format(&player->stream, nullptr, nullptr, &rate, nullptr, 0);
  if (rate >= kLowestStreamedRate) {
    player->source = &player->stream;
    return MA_SUCCESS;
  }
  ma_resource_manager_data_stream_uninit(&player->stream);
  // The file is opened again; whatever it has turned into meanwhile is decoded, or refused.
  const ma_decoder_config format = ma_decoder_config_init(ma_format_f32, 0, 0);
#ifdef _WIN32
  result = ma_decoder_init_file_w(wide, &format, &player->decoder);
#else
  result = ma_decoder_init_file(text, &format, &player->decoder);
#endif
  if (result == MA_SUCCESS) {
    player->source = &player->decoder;
  }
  return result;
}

void CloseSource(PlayerHandle* player) {
  if (player->source == &player->stream) {
    ma_resource_manager_data_stream_uninit(&player->stream);
  } else {
    ma_decoder_uninit(&player->decoder);
  }
}

// Reads of the stream end at the length that the decoder reported. After a seek the MP3
// decoder lands on its target but no longer stops where the music ends: it reads on through
// as many frames as the encoder's delay (1,105 of them), so the stream would read past its
// length, and its cursor, taken modulo the length, would wrap round to the start just
// before the end. A source whose length is unknown has no bound.
void EndReadsAtLength(ma_data_source* source) {
  ma_uint64 length = 0;
  if (ma_data_source_get_length_in_pcm_frames(source, &length) == MA_SUCCESS && length > 0) {
    ma_data_source_set_range_in_pcm_frames(source, 0, length);
  }
}

// Attaches the sound to the file's source through the handle's feed. The sound's pitch never
// changes. Without pitching, a file at the output's rate is mixed as decoded, and the engine
// converts any other rate all the same.
ma_result OpenSound(PlayerHandle* player) {
  EndReadsAtLength(player->source);
  InitStreamFeed(&player->feed, player->source);
  const ma_result result = ma_sound_init_from_data_source(&player->engine, &player->feed,
                                                          MA_SOUND_FLAG_NO_PITCH, nullptr,
                                                          &player->sound);
  if (result == MA_SUCCESS) {
    FeedSound(&player->feed, &player->sound);
  }
  return result;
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

  ma_result opened = OpenSource(player, text, wide);
  free(wide);
  free(text);
  if (opened == MA_SUCCESS) {
    opened = OpenSound(player);
    if (opened != MA_SUCCESS) {
      CloseSource(player);
    }
  }
  if (opened != MA_SUCCESS) {
    // A failed open leaves nothing of the source or the sound to tear down.
    AbandonPlayer(player);
    return 0;
  }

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
  // The sound leaves the mixing while its engine is still whole, its source goes before the
  // loader that feeds it, and the engine stops before that loader too; the block goes only
  // when no audio thread can touch it any more.
  ma_sound_uninit(&player->sound);
  CloseSource(player);
  ma_engine_uninit(&player->engine);
  ma_resource_manager_uninit(&player->resourceManager);
  free(player);
}
