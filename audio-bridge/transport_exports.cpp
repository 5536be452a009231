// play, pause, seek, volume and state: each drives or reads the sound of a live handle and
// leaves the seeking and mixing to the engine's own threads.
#include <math.h>
#include <stdint.h>

#include "player_handle.h"
#include "vemra_audio_native.h"

namespace {

constexpr jsize kStateValues = 5;

// The furthest frame a seek stores. The engine reads its cursor back as a signed 64-bit
// count, so a frame from 2^63 on gives a negative position, and the cursor counts on from
// the target while the sound plays. 2^62 leaves as many frames again for that (about
// 300,000 years at 384 kHz), so every position stays a true, non-negative reading.
constexpr ma_uint64 kFurthestFrame = ma_uint64{1} << 62;

ma_sound* SoundOf(jlong handle) { return &PlayerFromHandle(handle)->sound; }

jboolean ToJava(bool value) { return value ? JNI_TRUE : JNI_FALSE; }

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL
Java_com_pellucor_desktop_VemraAudioNative_play(JNIEnv*, jclass, jlong handle) {
  if (handle == 0) {
    return JNI_FALSE;
  }
  ma_sound* sound = SoundOf(handle);
  // The mixing thread marks a sound at its end one pass before it stops it. In between the
  // sound still counts as playing, so a start would be taken as already done and then lost
  // when the mixing stops the sound. Stopping it first makes the start rewind and play it;
  // a pending seek target stays and is applied after the rewind.
  if (ma_sound_at_end(sound)) {
    ma_sound_stop(sound);
  }
  return ToJava(ma_sound_start(sound) == MA_SUCCESS);
}

extern "C" JNIEXPORT void JNICALL Java_com_pellucor_desktop_VemraAudioNative_pause(JNIEnv*, jclass,
                                                                                   jlong handle) {
  if (handle == 0) {
    return;
  }
  ma_sound_stop(SoundOf(handle));
}

extern "C" JNIEXPORT jboolean JNICALL
Java_com_pellucor_desktop_VemraAudioNative_seek(JNIEnv*, jclass, jlong handle, jdouble seconds) {
  if (handle == 0) {
    return JNI_FALSE;
  }
  // Both tests come before any conversion to an integer frame; -0.0 equals 0.0 and passes.
  if (seconds < 0.0 || !isfinite(seconds)) {
    return JNI_FALSE;
  }
  ma_sound* sound = SoundOf(handle);
  ma_uint32 sampleRate = 0;
  if (ma_sound_get_data_format(sound, nullptr, nullptr, &sampleRate, nullptr, 0) != MA_SUCCESS ||
      sampleRate == 0) {
    return JNI_FALSE;
  }
  const double target = seconds * static_cast<double>(sampleRate);
  // The stream wraps a target past its end around to an unrelated point, so such a seek
  // lands at the end instead. A sound whose length the decoder cannot tell has no end to
  // land at and is held at the furthest frame. Only a target below the bound is converted
  // to an integer, so the conversion is always defined.
  ma_uint64 length = 0;
  ma_uint64 last = kFurthestFrame;
  if (ma_sound_get_length_in_pcm_frames(sound, &length) == MA_SUCCESS && length < last) {
    last = length;
  }
  const ma_uint64 frame =
      target >= static_cast<double>(last) ? last : static_cast<ma_uint64>(target);
  return ToJava(ma_sound_seek_to_pcm_frame(sound, frame) == MA_SUCCESS);
}

extern "C" JNIEXPORT void JNICALL Java_com_pellucor_desktop_VemraAudioNative_volume(JNIEnv*, jclass,
                                                                                    jlong handle,
                                                                                    jfloat gain) {
  if (handle == 0) {
    return;
  }
  // NaN fails both comparisons and the infinities the range, so only 0..1 (and -0.0) pass.
  if (!(gain >= 0.0f && gain <= 1.0f)) {
    return;
  }
  ma_sound_set_volume(SoundOf(handle), gain);
}

extern "C" JNIEXPORT jdoubleArray JNICALL
Java_com_pellucor_desktop_VemraAudioNative_state(JNIEnv* env, jclass, jlong handle) {
  if (handle == 0) {
    return nullptr;
  }
  const ma_sound* sound = SoundOf(handle);
  jdouble values[kStateValues] = {0.0, 0.0, 0.0, 0.0, 0.0};
  float seconds = 0.0f;
  if (ma_sound_get_cursor_in_seconds(sound, &seconds) == MA_SUCCESS) {
    values[0] = seconds;
  }
  seconds = 0.0f;
  if (ma_sound_get_length_in_seconds(sound, &seconds) == MA_SUCCESS) {
    values[1] = seconds;
  }
  values[2] = ma_sound_get_volume(sound);
  values[3] = ma_sound_at_end(sound) ? 1.0 : 0.0;
  values[4] = ma_sound_is_playing(sound) ? 1.0 : 0.0;

  jdoubleArray result = env->NewDoubleArray(kStateValues);
  if (result == nullptr) {
    return nullptr;
  }
  env->SetDoubleArrayRegion(result, 0, kStateValues, values);
  return result;
}
