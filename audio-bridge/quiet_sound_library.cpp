// The Linux side of QuietSoundLibrary; on other platforms the class is empty.
#include "quiet_sound_library.h"

#if defined(__linux__)
#include <dlfcn.h>

namespace {

// The name the audio engine loads the library by. Holding it open here keeps the one
// instance, and with it this thread's handler, alive across the engine's own load and unload.
constexpr char kSoundLibrary[] = "libasound.so.2";

void DropMessage(const char*, int, const char*, int, const char*, va_list) {}

}  // namespace

QuietSoundLibrary::QuietSoundLibrary() {
  // Where the library is not installed, the engine skips its backend and nothing prints.
  library_ = dlopen(kSoundLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    return;
  }
  // Only the thread-local handler: the process-wide one belongs to the application.
  setHandler_ = reinterpret_cast<SetMessageHandler>(dlsym(library_, "snd_lib_error_set_local"));
  if (setHandler_ == nullptr) {
    dlclose(library_);
    library_ = nullptr;
    return;
  }
  previous_ = setHandler_(DropMessage);
}

QuietSoundLibrary::~QuietSoundLibrary() {
  if (library_ == nullptr) {
    return;
  }
  setHandler_(previous_);
  dlclose(library_);
}
#endif
