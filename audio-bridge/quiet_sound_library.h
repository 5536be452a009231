// Keeps the Linux sound library (ALSA) from printing while the audio engine probes its
// backends. Without a sound server or card, every engine start makes that library write
// about 35 lines to the process's standard error; the player writes nothing, and must not
// let a library it loads write either. The library's thread-local message handler is set
// to drop messages on the calling thread for as long as this object lives, then restored,
// so other threads of the application and its own handler stay as they were.
#pragma once

#if defined(__linux__)
#include <stdarg.h>
#endif

class QuietSoundLibrary {
 public:
#if defined(__linux__)
  QuietSoundLibrary();
  ~QuietSoundLibrary();
#else
  // The other platforms' sound services print nothing of their own.
  QuietSoundLibrary() {}
#endif
  QuietSoundLibrary(const QuietSoundLibrary&) = delete;
  QuietSoundLibrary& operator=(const QuietSoundLibrary&) = delete;

#if defined(__linux__)
 private:
  using MessageHandler = void (*)(const char* file, int line, const char* function, int error,
                                  const char* format, va_list arguments);
  using SetMessageHandler = MessageHandler (*)(MessageHandler handler);

  void* library_ = nullptr;
  SetMessageHandler setHandler_ = nullptr;
  MessageHandler previous_ = nullptr;
#endif
};
