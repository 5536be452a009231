// The seven native methods of com.pellucor.desktop.VemraAudioNative, bound by the Java VM
// through these names. They are all that the library exports.
#pragma once

#include <jni.h>

extern "C" {

// Returns the handle's address as a long, or 0 when the path is empty, longer than 32,768 bytes,
// holds a zero byte, is not well-formed UTF-8, or cannot be opened and played.
JNIEXPORT jlong JNICALL Java_com_pellucor_desktop_VemraAudioNative_open(JNIEnv* env, jclass cls,
                                                                        jbyteArray path);
// A zero handle is ignored; any other is freed and must not be passed to any export again.
JNIEXPORT void JNICALL Java_com_pellucor_desktop_VemraAudioNative_release(JNIEnv* env, jclass cls,
                                                                          jlong handle);
// Returns false for a zero handle or a start that fails.
JNIEXPORT jboolean JNICALL Java_com_pellucor_desktop_VemraAudioNative_play(JNIEnv* env, jclass cls,
                                                                           jlong handle);
JNIEXPORT void JNICALL Java_com_pellucor_desktop_VemraAudioNative_pause(JNIEnv* env, jclass cls,
                                                                        jlong handle);
// Negative, infinite or NaN seconds return false; a target past the end lands on the last frame.
JNIEXPORT jboolean JNICALL Java_com_pellucor_desktop_VemraAudioNative_seek(JNIEnv* env, jclass cls,
                                                                           jlong handle,
                                                                           jdouble seconds);
// A gain outside 0 to 1, NaN included, is dropped without effect.
JNIEXPORT void JNICALL Java_com_pellucor_desktop_VemraAudioNative_volume(JNIEnv* env, jclass cls,
                                                                         jlong handle, jfloat gain);
// Returns five values: cursor and length in seconds, volume, then 1.0 or 0.0 for at-end and for
// playing; null for a zero handle or when the array cannot be created.
JNIEXPORT jdoubleArray JNICALL Java_com_pellucor_desktop_VemraAudioNative_state(JNIEnv* env,
                                                                                jclass cls,
                                                                                jlong handle);

}  // extern "C"
