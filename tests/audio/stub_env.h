// A JNI environment of our own for calling the exports without a Java VM, so the library's
// side runs under the sanitizers (which cannot host one) and every JNI call it makes is seen:
// which functions, with what counts, and what it leaves pending.
#pragma once

#include <jni.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

struct StubByteArray : _jbyteArray {
  std::vector<jbyte> bytes;
};

struct StubDoubleArray : _jdoubleArray {
  std::vector<jdouble> values;
};

// Only the five functions the exports may use are filled; any other call jumps to null.
struct StubEnv : JNIEnv {
  JNINativeInterface_ table{};
  int calls = 0;
  jsize lastCopyLength = -1;
  bool raiseOnCopy = false;
  bool pending = false;
  bool refuseNewArray = false;
  int regionsSet = 0;
  std::vector<std::unique_ptr<StubDoubleArray>> arrays;

  StubEnv() {
    table.GetArrayLength = &GetArrayLengthStub;
    table.GetByteArrayRegion = &GetByteArrayRegionStub;
    table.ExceptionCheck = &ExceptionCheckStub;
    table.NewDoubleArray = &NewDoubleArrayStub;
    table.SetDoubleArrayRegion = &SetDoubleArrayRegionStub;
    functions = &table;
  }

  static StubEnv* Of(JNIEnv* env) { return static_cast<StubEnv*>(env); }

  static jsize JNICALL GetArrayLengthStub(JNIEnv* env, jarray array) {
    Of(env)->calls++;
    return static_cast<jsize>(static_cast<StubByteArray*>(array)->bytes.size());
  }

  static void JNICALL GetByteArrayRegionStub(JNIEnv* env, jbyteArray array, jsize start,
                                             jsize length, jbyte* buffer) {
    StubEnv* self = Of(env);
    self->calls++;
    self->lastCopyLength = length;
    const std::vector<jbyte>& bytes = static_cast<StubByteArray*>(array)->bytes;
    // As the VM does: a bad region or a failure only leaves an exception pending.
    if (self->raiseOnCopy || start < 0 || length < 0 ||
        static_cast<size_t>(start) + static_cast<size_t>(length) > bytes.size()) {
      self->pending = true;
      return;
    }
    std::copy(bytes.begin() + start, bytes.begin() + start + length, buffer);
  }

  static jboolean JNICALL ExceptionCheckStub(JNIEnv* env) {
    Of(env)->calls++;
    return Of(env)->pending ? JNI_TRUE : JNI_FALSE;
  }

  static jdoubleArray JNICALL NewDoubleArrayStub(JNIEnv* env, jsize length) {
    StubEnv* self = Of(env);
    self->calls++;
    if (self->refuseNewArray) {
      self->pending = true;  // the VM's OutOfMemoryError
      return nullptr;
    }
    auto array = std::make_unique<StubDoubleArray>();
    array->values.assign(static_cast<size_t>(length), std::nan(""));
    self->arrays.push_back(std::move(array));
    return self->arrays.back().get();
  }

  static void JNICALL SetDoubleArrayRegionStub(JNIEnv* env, jdoubleArray array, jsize start,
                                               jsize length, const jdouble* values) {
    StubEnv* self = Of(env);
    self->calls++;
    self->regionsSet++;
    std::vector<jdouble>& into = static_cast<StubDoubleArray*>(array)->values;
    if (start < 0 || length < 0 ||
        static_cast<size_t>(start) + static_cast<size_t>(length) > into.size()) {
      self->pending = true;
      return;
    }
    std::copy(values, values + length, into.begin() + start);
  }
};

inline StubByteArray BytesOf(const std::string& text) {
  StubByteArray array;
  array.bytes.assign(text.begin(), text.end());
  return array;
}
