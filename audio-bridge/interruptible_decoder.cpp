// A decoding backend for the loader: the engine's own decoder, reading the loader's file,
// behind a data source that lets a seek give up once it has been overtaken.
#include "interruptible_decoder.h"

#include <stddef.h>

#include <atomic>

namespace {

struct InterruptibleDecoder {
  // First, so that the loader's decoder can treat this block as a data source.
  ma_data_source_base base;
  // A file system of one file, the one that the loader's decoder has open: the engine's own
  // decoder reads it through these callbacks, the same way the loader's decoder would have.
  ma_vfs_callbacks fileAccess;
  ma_resource_manager_data_stream* stream;
  // The loader decoder's own access to the file.
  ma_read_proc onRead;
  ma_seek_proc onSeek;
  ma_tell_proc onTell;
  void* file;
  // Picks the file's format the way the engine does and owns the format's decoder, its
  // backend, which is driven directly: the frames, cursor and length are the backend's own.
  ma_decoder inner;
  // Touched only by the loader's job thread, which runs this stream's jobs one at a time.
  bool seeking;
  // A seek gave up inside the backend, whose position is lost until it is rewound.
  bool stopped;
};

InterruptibleDecoder* Of(void* pointer) { return static_cast<InterruptibleDecoder*>(pointer); }

// The stream's counter holds every seek that has been asked for and not yet carried out, the
// one under way included, and its result turns to "unavailable" when its uninit begins.
bool Overtaken(InterruptibleDecoder* decoder) {
  ma_resource_manager_data_stream* stream = decoder->stream;
  return std::atomic_ref<ma_result>(stream->result).load() == MA_UNAVAILABLE ||
         std::atomic_ref<ma_uint32>(stream->seekCounter).load() > 1;
}

ma_result OpenLoaderFile(ma_vfs* fileAccess, const char*, ma_uint32, ma_vfs_file* file) {
  *file = reinterpret_cast<char*>(fileAccess) - offsetof(InterruptibleDecoder, fileAccess);
  return MA_SUCCESS;
}

ma_result CloseLoaderFile(ma_vfs*, ma_vfs_file) { return MA_SUCCESS; }

ma_result ReadLoaderFile(ma_vfs*, ma_vfs_file file, void* buffer, size_t bytes, size_t* read) {
  InterruptibleDecoder* decoder = Of(file);
  if (decoder->seeking && Overtaken(decoder)) {
    // The backend takes this for the end of the file and gives up its seek.
    decoder->stopped = true;
    if (read != nullptr) {
      *read = 0;
    }
    return MA_AT_END;
  }
  return decoder->onRead(decoder->file, buffer, bytes, read);
}

ma_result SeekLoaderFile(ma_vfs*, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin) {
  return Of(file)->onSeek(Of(file)->file, offset, origin);
}

ma_result TellLoaderFile(ma_vfs*, ma_vfs_file file, ma_int64* cursor) {
  return Of(file)->onTell(Of(file)->file, cursor);
}

ma_data_source* Backend(InterruptibleDecoder* decoder) { return decoder->inner.pBackend; }

ma_result ReadFrames(ma_data_source* source, void* frames, ma_uint64 count, ma_uint64* read) {
  InterruptibleDecoder* decoder = Of(source);
  if (!decoder->stopped) {
    return ma_data_source_read_pcm_frames(Backend(decoder), frames, count, read);
  }
  // Fills the pages of a stream that is about to seek again or to go. Reporting the end of
  // the file here would mark the stream as at its end, and that mark outlasts the next seek.
  if (frames != nullptr) {
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0;
    ma_data_source_get_data_format(Backend(decoder), &format, &channels, nullptr, nullptr, 0);
    ma_silence_pcm_frames(frames, count, format, channels);
  }
  if (read != nullptr) {
    *read = count;
  }
  return MA_SUCCESS;
}

ma_result SeekFrames(ma_data_source* source, ma_uint64 frame) {
  InterruptibleDecoder* decoder = Of(source);
  if (decoder->stopped) {
    // Frame 0 rewinds each of the engine's backends to the start of its data and clears its
    // end-of-file state, without reading the file.
    const ma_result rewound = ma_data_source_seek_to_pcm_frame(Backend(decoder), 0);
    if (rewound != MA_SUCCESS) {
      return rewound;
    }
    decoder->stopped = false;
  }
  // A seek that needs no reading of the file (a WAV's, one to frame 0) completes even when
  // overtaken; one that decodes its way stops at its first read.
  decoder->seeking = true;
  const ma_result result = ma_data_source_seek_to_pcm_frame(Backend(decoder), frame);
  decoder->seeking = false;
  return decoder->stopped ? MA_CANCELLED : result;
}

ma_result GetFormat(ma_data_source* source, ma_format* format, ma_uint32* channels,
                    ma_uint32* sampleRate, ma_channel* channelMap, size_t channelMapCapacity) {
  return ma_data_source_get_data_format(Backend(Of(source)), format, channels, sampleRate,
                                        channelMap, channelMapCapacity);
}

ma_result GetCursor(ma_data_source* source, ma_uint64* cursor) {
  InterruptibleDecoder* decoder = Of(source);
  if (decoder->stopped) {
    // The loader's decoder skips a seek to the frame that it takes the backend to stand on.
    // A stopped backend stands on no frame, so the next seek always comes through.
    *cursor = ~ma_uint64{0};
    return MA_SUCCESS;
  }
  return ma_data_source_get_cursor_in_pcm_frames(Backend(decoder), cursor);
}

ma_result GetLength(ma_data_source* source, ma_uint64* length) {
  return ma_data_source_get_length_in_pcm_frames(Backend(Of(source)), length);
}

ma_data_source_vtable kSourceTable = {ReadFrames, SeekFrames, GetFormat, GetCursor,
                                      GetLength,  nullptr,    0};

ma_result InitBackend(void* stream, ma_read_proc onRead, ma_seek_proc onSeek, ma_tell_proc onTell,
                      void* file, const ma_decoding_backend_config* config,
                      const ma_allocation_callbacks* allocation, ma_data_source** backend) {
  InterruptibleDecoder* decoder =
      static_cast<InterruptibleDecoder*>(ma_calloc(sizeof(InterruptibleDecoder), allocation));
  if (decoder == nullptr) {
    return MA_OUT_OF_MEMORY;
  }
  ma_data_source_config source = ma_data_source_config_init();
  source.vtable = &kSourceTable;
  ma_result result = ma_data_source_init(&source, &decoder->base);
  if (result == MA_SUCCESS) {
    decoder->fileAccess = {OpenLoaderFile, nullptr,        CloseLoaderFile, ReadLoaderFile,
                           nullptr,        SeekLoaderFile, TellLoaderFile,  nullptr};
    decoder->stream = static_cast<ma_resource_manager_data_stream*>(stream);
    decoder->onRead = onRead;
    decoder->onSeek = onSeek;
    decoder->onTell = onTell;
    decoder->file = file;
    // The format and rate as they come, and no name, so the engine's decoder tries WAV, FLAC
    // and MP3 in turn.
    ma_decoder_config inner = ma_decoder_config_init(config->preferredFormat, 0, 0);
    inner.allocationCallbacks = *allocation;
    result = ma_decoder_init_vfs(&decoder->fileAccess, "-", &inner, &decoder->inner);
    if (result != MA_SUCCESS) {
      ma_data_source_uninit(&decoder->base);
    }
  }
  if (result != MA_SUCCESS) {
    ma_free(decoder, allocation);
    return result;
  }
  *backend = &decoder->base;
  return MA_SUCCESS;
}

void UninitBackend(void*, ma_data_source* backend, const ma_allocation_callbacks* allocation) {
  InterruptibleDecoder* decoder = Of(backend);
  ma_decoder_uninit(&decoder->inner);
  ma_data_source_uninit(&decoder->base);
  ma_free(decoder, allocation);
}

ma_decoding_backend_vtable kBackend = {InitBackend, nullptr, nullptr, nullptr, UninitBackend};
ma_decoding_backend_vtable* kBackends[] = {&kBackend};

}  // namespace

void UseInterruptibleDecoders(ma_resource_manager_config* config,
                              ma_resource_manager_data_stream* stream) {
  config->ppCustomDecodingBackendVTables = kBackends;
  config->customDecodingBackendCount = 1;
  config->pCustomDecodingBackendUserData = stream;
}
