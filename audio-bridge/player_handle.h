// The block behind a vemraaudio handle. The Java side holds its address as a long and hands
// it back to every export; only the open export creates one and only release frees it.
#pragma once

#include <jni.h>
#include <miniaudio.h>
#include <stdint.h>

#include "stream_feed.h"

struct PlayerHandle {
  // Decodes the file at its own sample rate for engine and stream, and must outlive both.
  ma_resource_manager resourceManager;
  ma_engine engine;
  // The opened file, read and decoded by resourceManager's job thread. It lives in this block
  // rather than in one that the engine allocates, because after a failed load that thread
  // still writes into it once the waiting open has been told; the block stays until the
  // thread has been joined.
  ma_resource_manager_data_stream stream;
  // A file below 1 kHz, which the stream cannot page, decoded by the mixing thread instead.
  ma_decoder decoder;
  // stream or decoder: the one that the open kept.
  ma_data_source* source;
  // What sound mixes from: source, a little at a time; must outlive sound.
  StreamFeed feed;
  // Plays feed through engine; both must outlive it.
  ma_sound sound;
};

inline PlayerHandle* PlayerFromHandle(jlong handle) {
  return reinterpret_cast<PlayerHandle*>(static_cast<intptr_t>(handle));
}
