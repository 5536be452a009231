// StreamFeed: the stream of a sound, handed to its mixer a little at a time.
#include "stream_feed.h"

#include <atomic>

namespace {

StreamFeed* FeedOf(ma_data_source* source) { return static_cast<StreamFeed*>(source); }

std::atomic_ref<ma_uint64> CursorOf(StreamFeed* feed) {
  return std::atomic_ref<ma_uint64>(feed->cursor);
}

ma_result Read(ma_data_source* source, void* frames, ma_uint64 count, ma_uint64* read) {
  StreamFeed* feed = FeedOf(source);
  ma_uint64 got = 0;
  const ma_result result = ma_data_source_read_pcm_frames(feed->stream, frames, count, &got);
  CursorOf(feed).fetch_add(got);
  if (read != nullptr) {
    *read = got;
  }
  return result;
}

// The sound seeks its data source on the mixing thread, just before it mixes what is left
// in its cache; the cache is emptied here so that the target is the next thing heard. A
// rewind at the end comes from the thread that starts the sound, while the mixing thread
// has stopped reading it, and the cache is dropped before the sound is marked as started.
ma_result Seek(ma_data_source* source, ma_uint64 frame) {
  StreamFeed* feed = FeedOf(source);
  const ma_result result = ma_data_source_seek_to_pcm_frame(feed->stream, frame);
  if (result == MA_SUCCESS) {
    feed->sound->processingCacheFramesRemaining = 0;
    CursorOf(feed).store(frame);
  }
  return result;
}

ma_result GetDataFormat(ma_data_source* source, ma_format* format, ma_uint32* channels,
                        ma_uint32* sampleRate, ma_channel* channelMap, size_t channelMapCap) {
  return ma_data_source_get_data_format(FeedOf(source)->stream, format, channels, sampleRate,
                                        channelMap, channelMapCap);
}

ma_result GetCursor(ma_data_source* source, ma_uint64* cursor) {
  *cursor = CursorOf(FeedOf(source)).load();
  return MA_SUCCESS;
}

ma_result GetLength(ma_data_source* source, ma_uint64* length) {
  return ma_data_source_get_length_in_pcm_frames(FeedOf(source)->stream, length);
}

const ma_data_source_vtable kFeedCalls = {Read,    Seek, GetDataFormat, GetCursor, GetLength,
                                          nullptr, 0};

}  // namespace

void InitStreamFeed(StreamFeed* feed, ma_data_source* stream) {
  ma_data_source_config config = ma_data_source_config_init();
  config.vtable = &kFeedCalls;
  ma_data_source_init(&config, &feed->base);
  feed->stream = stream;
  feed->sound = nullptr;
  ma_uint64 cursor = 0;
  ma_data_source_get_cursor_in_pcm_frames(stream, &cursor);
  CursorOf(feed).store(cursor);
}

void FeedSound(StreamFeed* feed, ma_sound* sound) {
  feed->sound = sound;
  ma_uint32 rate = 0;
  ma_data_source_get_data_format(feed->stream, nullptr, nullptr, &rate, nullptr, 0);
  // The sound fills its whole cache each time it has mixed it, and a data source cannot
  // answer with less (the library reads it again until the cache is full), so the cache is
  // made about a millisecond of the file long, at least one frame.
  const ma_uint32 portion = (rate + 999) / 1000 > 1 ? (rate + 999) / 1000 : 1;
  if (portion < sound->processingCacheCap) {
    sound->processingCacheCap = portion;
  }
}
