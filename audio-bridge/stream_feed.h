// The data source that a handle's sound mixes from: the file's stream (or decoder), handed
// to the mixer a little at a time. The sound keeps what it has read and not yet
// mixed in a cache of one output period, counted in the file's frames (480 of them at 8 kHz
// into 48 kHz, 60 ms), and nothing of the audio library drops that cache on a seek: it
// would be heard after the seek, and the stream's cursor, the sound's position, would run
// ahead of what is heard by as much. The feed drops it when the sound seeks the stream and
// reads about a millisecond of the file at a time, so what waits unheard stays that short.
#pragma once

#include <miniaudio.h>

struct StreamFeed {
  // First, so the feed is a data source to the audio library.
  ma_data_source_base base;
  // The file's data source, which the handle owns and tears down.
  ma_data_source* stream;
  ma_sound* sound;
  // The next frame of the stream, which is the sound's position: written on the mixing
  // thread (and by the rewind of a sound at its end, which the mixing thread leaves alone),
  // read on any, atomically.
  ma_uint64 cursor;
};

// Makes `feed` a data source that reads `stream`, for a sound to be initialised from.
void InitStreamFeed(StreamFeed* feed, ma_data_source* stream);

// Binds `feed` to the sound just initialised from it, before any other thread sees the sound.
void FeedSound(StreamFeed* feed, ma_sound* sound);
