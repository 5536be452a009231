// The block behind a vemraaudio handle. The Java side holds its address as a long and hands
// it back to every export; only the open export creates one and only release frees it.
#pragma once

#include <jni.h>
#include <miniaudio.h>
#include <stdint.h>

#include "stream_feed.h"

struct PlayerHandle {
  // Decodes the file at its own sample rate for engine, and must outlive it.
  ma_resource_manager resourceManager;
  ma_engine engine;
  // Streamed from the opened file and attached to engine, which must outlive it.
  ma_sound sound;
  // What sound mixes from; must outlive it.
  StreamFeed feed;
};

inline PlayerHandle* PlayerFromHandle(jlong handle) {
  return reinterpret_cast<PlayerHandle*>(static_cast<intptr_t>(handle));
}
