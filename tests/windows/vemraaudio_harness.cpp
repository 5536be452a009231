// Drives vemraaudio.dll as the Java VM does on Windows: loaded with LoadLibraryW, the seven
// exports found by name with GetProcAddress and called with a JNI environment of our own.
// Paths go in as the UTF-8 bytes the Java class hands over, so the library's own Windows
// path (UTF-8 to UTF-16, then the engine's wide-path loader) is what opens the files.
//
// Usage: vemraaudio_harness DLL FOLDER TONE
//   FOLDER holds TONE (a 1 s WAV whose name is not ASCII), tone.wav (the same sound) and
//   the decoys tone<U+FFFD>.wav, tone<U+FFFD><U+FFFD>.wav, tone<U+FFFD><U+FFFD><U+FFFD>.wav:
//   the names a lenient conversion would make of the malformed paths below, so only a
//   library that rejects malformed UTF-8 refuses those paths.
// Prints one line per check and "N passed, N failed"; exits 0 when nothing failed.
#include <stdio.h>
#include <windows.h>

#include <cmath>
#include <string>
#include <vector>

#include "vemra_audio_native.h"

namespace {

struct StubByteArray : _jbyteArray {
  std::string bytes;
};

struct StubDoubleArray : _jdoubleArray {
  std::vector<jdouble> values;
};

// The five JNI functions the exports call; every other entry of the table stays null.
struct StubEnv : JNIEnv {
  JNINativeInterface_ table{};
  bool pending = false;
  std::vector<StubDoubleArray*> arrays;

  StubEnv() {
    table.GetArrayLength = &GetArrayLengthStub;
    table.GetByteArrayRegion = &GetByteArrayRegionStub;
    table.ExceptionCheck = &ExceptionCheckStub;
    table.NewDoubleArray = &NewDoubleArrayStub;
    table.SetDoubleArrayRegion = &SetDoubleArrayRegionStub;
    functions = &table;
  }
  ~StubEnv() {
    for (StubDoubleArray* array : arrays) delete array;
  }

  static StubEnv* Of(JNIEnv* env) { return static_cast<StubEnv*>(env); }

  static jsize JNICALL GetArrayLengthStub(JNIEnv*, jarray array) {
    return static_cast<jsize>(static_cast<StubByteArray*>(array)->bytes.size());
  }

  static void JNICALL GetByteArrayRegionStub(JNIEnv* env, jbyteArray array, jsize start,
                                             jsize length, jbyte* buffer) {
    const std::string& bytes = static_cast<StubByteArray*>(array)->bytes;
    if (start < 0 || length < 0 || static_cast<size_t>(start + length) > bytes.size()) {
      Of(env)->pending = true;
      return;
    }
    bytes.copy(reinterpret_cast<char*>(buffer), static_cast<size_t>(length),
               static_cast<size_t>(start));
  }

  static jboolean JNICALL ExceptionCheckStub(JNIEnv* env) {
    return Of(env)->pending ? JNI_TRUE : JNI_FALSE;
  }

  static jdoubleArray JNICALL NewDoubleArrayStub(JNIEnv* env, jsize length) {
    StubDoubleArray* array = new StubDoubleArray;
    array->values.assign(static_cast<size_t>(length), std::nan(""));
    Of(env)->arrays.push_back(array);
    return array;
  }

  static void JNICALL SetDoubleArrayRegionStub(JNIEnv* env, jdoubleArray array, jsize start,
                                               jsize length, const jdouble* values) {
    std::vector<jdouble>& into = static_cast<StubDoubleArray*>(array)->values;
    if (start < 0 || length < 0 || static_cast<size_t>(start + length) > into.size()) {
      Of(env)->pending = true;
      return;
    }
    for (jsize i = 0; i < length; i++) into[static_cast<size_t>(start + i)] = values[i];
  }
};

struct Exports {
  decltype(&Java_com_pellucor_desktop_VemraAudioNative_open) open = nullptr;
  decltype(&Java_com_pellucor_desktop_VemraAudioNative_release) release = nullptr;
  decltype(&Java_com_pellucor_desktop_VemraAudioNative_play) play = nullptr;
  decltype(&Java_com_pellucor_desktop_VemraAudioNative_pause) pause = nullptr;
  decltype(&Java_com_pellucor_desktop_VemraAudioNative_seek) seek = nullptr;
  decltype(&Java_com_pellucor_desktop_VemraAudioNative_volume) volume = nullptr;
  decltype(&Java_com_pellucor_desktop_VemraAudioNative_state) state = nullptr;
};

int passed = 0;
int failed = 0;

bool Check(bool ok, const std::string& what, const std::string& detail = "") {
  if (ok) {
    passed++;
    printf("ok - %s\n", what.c_str());
  } else {
    failed++;
    printf("FAIL - %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  return ok;
}

template <class Function>
bool Find(HMODULE library, const char* method, Function* into) {
  const std::string name = std::string("Java_com_pellucor_desktop_VemraAudioNative_") + method;
  *into =
      reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name.c_str())));
  return Check(*into != nullptr, "export " + name);
}

std::string Utf8(const wchar_t* wide) {
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text.data(), size, nullptr, nullptr);
  text.pop_back();  // the terminating zero, which the Java side never sends
  return text;
}

std::string Describe(const std::vector<jdouble>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); i++) {
    char number[40];
    snprintf(number, sizeof number, "%s%.17g", i == 0 ? "" : ", ", values[i]);
    text += number;
  }
  return text + "]";
}

class Harness {
 public:
  Harness(const Exports& exports, const std::string& folder) : x_(exports), folder_(folder) {}

  jlong Open(const std::string& name) {
    StubByteArray array;
    array.bytes = folder_ + "\\" + name;
    return x_.open(&env_, nullptr, &array);
  }

  std::vector<jdouble> State(jlong handle) {
    jdoubleArray array = x_.state(&env_, nullptr, handle);
    return array == nullptr ? std::vector<jdouble>() : static_cast<StubDoubleArray*>(array)->values;
  }

  void CheckState(jlong handle, const std::vector<jdouble>& expected, const std::string& what) {
    const std::vector<jdouble> actual = State(handle);
    Check(actual == expected, what, Describe(actual) + ", expected " + Describe(expected));
  }

  // Opens a file through the Windows path, reads the state of a fresh handle, drives the
  // transport exports once (their double and float arguments cross the same calling
  // convention as the VM's calls) and releases.
  void OpensAndPlays(const std::string& name, const std::string& what) {
    const jlong handle = Open(name);
    if (!Check(handle != 0, what + " opens")) return;
    const double volume = static_cast<double>(0.6f);
    CheckState(handle, {0.0, 1.0, volume, 0.0, 0.0}, what + ": state right after open");
    Check(x_.seek(&env_, nullptr, handle, 0.25) == JNI_TRUE, what + ": seek 0.25 s");
    Check(x_.seek(&env_, nullptr, handle, -0.001) == JNI_FALSE, what + ": seek -0.001 s refused");
    x_.volume(&env_, nullptr, handle, 0.5f);
    CheckState(handle, {0.25, 1.0, 0.5, 0.0, 0.0}, what + ": state after seek and volume");
    Check(x_.play(&env_, nullptr, handle) == JNI_TRUE, what + ": play");
    Check(State(handle).at(4) == 1.0, what + ": playing after play");
    x_.pause(&env_, nullptr, handle);
    Check(State(handle).at(4) == 0.0, what + ": stopped after pause");
    x_.release(&env_, nullptr, handle);
  }

  void Refuses(const std::string& name, const std::string& what) {
    const jlong handle = Open(name);
    Check(handle == 0, what + " gives 0");
    x_.release(&env_, nullptr, handle);
  }

  void HandleZero() {
    Check(x_.play(&env_, nullptr, 0) == JNI_FALSE, "play(0) is false");
    x_.pause(&env_, nullptr, 0);
    Check(x_.seek(&env_, nullptr, 0, 0.5) == JNI_FALSE, "seek(0) is false");
    x_.volume(&env_, nullptr, 0, 0.5f);
    Check(x_.state(&env_, nullptr, 0) == nullptr, "state(0) is null");
    x_.release(&env_, nullptr, 0);
  }

  bool Pending() const { return env_.pending; }

 private:
  const Exports& x_;
  std::string folder_;
  StubEnv env_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: vemraaudio_harness DLL FOLDER TONE\n");
    return 2;
  }
  HMODULE library = LoadLibraryW(argv[1]);
  if (!Check(library != nullptr, "LoadLibraryW", "error " + std::to_string(GetLastError()))) {
    printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }
  Exports x;
  bool found = Find(library, "open", &x.open);
  found = Find(library, "release", &x.release) && found;
  found = Find(library, "play", &x.play) && found;
  found = Find(library, "pause", &x.pause) && found;
  found = Find(library, "seek", &x.seek) && found;
  found = Find(library, "volume", &x.volume) && found;
  found = Find(library, "state", &x.state) && found;

  const std::string folder = Utf8(argv[2]);
  const std::string tone = Utf8(argv[3]);
  if (found && Check(!folder.empty() && !tone.empty(), "arguments are well-formed UTF-16")) {
    Harness harness(x, folder);
    harness.OpensAndPlays(tone, "non-ASCII name");
    harness.OpensAndPlays("tone.wav", "ASCII name");
    struct Case {
      const char* what;
      std::string name;
    };
    const Case refused[] = {
        {"stray continuation byte", "tone\x80.wav"},
        {"truncated sequence", "tone\xC3.wav"},
        {"overlong form", "tone\xC0\xAF.wav"},
        {"encoded surrogate", "tone\xED\xA0\x80.wav"},
        {"trailing zero byte", std::string("tone.wav", 9)},
        {"zero byte inside", std::string("tone.wav\0x.wav", 14)},
        {"missing file", "missing.wav"},
    };
    for (const Case& c : refused) harness.Refuses(c.name, c.what);
    harness.HandleZero();
    Check(!harness.Pending(), "no exception left pending");
  }
  FreeLibrary(library);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
