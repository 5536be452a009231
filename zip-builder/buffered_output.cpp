#include "buffered_output.h"

#include <mz.h>
#include <mz_strm.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int32_t kCapacity = 1 << 20;

// The buffer always holds one contiguous run of the file, [bufferStart, bufferStart +
// bufferLength), newer than what the file holds there. A write that does not continue or
// overwrite that run sends the run to the file first.
struct BufferedOutput {
  mz_stream stream;  // first: minizip-ng reaches the vtable through it
  uint8_t* buffer;
  int64_t bufferStart;
  int32_t bufferLength;
  int64_t position;      // where the next write goes
  int64_t end;           // the file's size once everything is written out
  int64_t basePosition;  // where the file stream stands; -1 when unknown
};

int32_t SeekBase(BufferedOutput* b, int64_t offset) {
  if (b->basePosition == offset) return MZ_OK;
  const int32_t result = mz_stream_seek(b->stream.base, offset, MZ_SEEK_SET);
  b->basePosition = result == MZ_OK ? offset : -1;
  return result;
}

int32_t WriteBase(BufferedOutput* b, int64_t offset, const void* data, int32_t size) {
  const int32_t result = SeekBase(b, offset);
  if (result != MZ_OK) return result;
  if (mz_stream_write(b->stream.base, data, size) != size) {
    b->basePosition = -1;
    return MZ_WRITE_ERROR;
  }
  b->basePosition = offset + size;
  return MZ_OK;
}

// On failure the run stays buffered, so a later flush (the close) reports it again.
int32_t Flush(BufferedOutput* b) {
  if (b->bufferLength > 0) {
    const int32_t result = WriteBase(b, b->bufferStart, b->buffer, b->bufferLength);
    if (result != MZ_OK) return result;
  }
  b->bufferStart = b->position;
  b->bufferLength = 0;
  return MZ_OK;
}

int32_t Open(void* stream, const char* path, int32_t mode) {
  auto* b = static_cast<BufferedOutput*>(stream);
  if (b->buffer == nullptr) b->buffer = static_cast<uint8_t*>(malloc(kCapacity));
  if (b->buffer == nullptr) return MZ_MEM_ERROR;
  b->bufferStart = 0;
  b->bufferLength = 0;
  b->position = 0;
  b->end = 0;
  b->basePosition = 0;
  return mz_stream_open(b->stream.base, path, mode);
}

int32_t IsOpen(void* stream) {
  return mz_stream_is_open(static_cast<BufferedOutput*>(stream)->stream.base);
}

int32_t Read(void* stream, void* data, int32_t size) {
  auto* b = static_cast<BufferedOutput*>(stream);
  int32_t result = Flush(b);
  if (result == MZ_OK) result = SeekBase(b, b->position);
  if (result != MZ_OK) return result;
  const int32_t count = mz_stream_read(b->stream.base, data, size);
  if (count < 0) {
    b->basePosition = -1;
    return count;
  }
  b->position += count;
  b->basePosition = b->position;
  b->bufferStart = b->position;
  return count;
}

int32_t Write(void* stream, const void* data, int32_t size) {
  auto* b = static_cast<BufferedOutput*>(stream);
  if (size < 0) return MZ_PARAM_ERROR;
  int64_t offset = b->position - b->bufferStart;
  if (offset < 0 || offset > b->bufferLength || offset + size > kCapacity) {
    const int32_t result = Flush(b);
    if (result != MZ_OK) return result;
    offset = 0;
    if (size >= kCapacity) {
      // Larger than the buffer: straight to the file, without a copy.
      const int32_t direct = WriteBase(b, b->position, data, size);
      if (direct != MZ_OK) return direct;
      b->position += size;
      b->bufferStart = b->position;
      if (b->position > b->end) b->end = b->position;
      return size;
    }
  }
  memcpy(b->buffer + offset, data, static_cast<size_t>(size));
  if (offset + size > b->bufferLength) b->bufferLength = static_cast<int32_t>(offset + size);
  b->position += size;
  if (b->position > b->end) b->end = b->position;
  return size;
}

int64_t Tell(void* stream) { return static_cast<BufferedOutput*>(stream)->position; }

int32_t Seek(void* stream, int64_t offset, int32_t origin) {
  auto* b = static_cast<BufferedOutput*>(stream);
  int64_t target;
  switch (origin) {
    case MZ_SEEK_SET: target = offset; break;
    case MZ_SEEK_CUR: target = b->position + offset; break;
    case MZ_SEEK_END: target = b->end + offset; break;
    default: return MZ_SEEK_ERROR;
  }
  if (target < 0) return MZ_SEEK_ERROR;
  b->position = target;
  return MZ_OK;
}

int32_t Close(void* stream) {
  auto* b = static_cast<BufferedOutput*>(stream);
  const int32_t flushed = Flush(b);
  const int32_t closed = mz_stream_close(b->stream.base);
  return flushed != MZ_OK ? flushed : closed;
}

int32_t Error(void* stream) {
  return mz_stream_error(static_cast<BufferedOutput*>(stream)->stream.base);
}

void* Create();

void Destroy(void** stream) {
  if (stream == nullptr || *stream == nullptr) return;
  auto* b = static_cast<BufferedOutput*>(*stream);
  free(b->buffer);
  free(b);
  *stream = nullptr;
}

mz_stream_vtbl kVtable = {Open, IsOpen, Read,    Write,   Tell,    Seek,
                          Close, Error, Create, Destroy, nullptr, nullptr};

void* Create() {
  auto* b = static_cast<BufferedOutput*>(calloc(1, sizeof(BufferedOutput)));
  if (b != nullptr) b->stream.vtbl = &kVtable;
  return b;
}

}  // namespace

void* CreateBufferedOutputStream() { return Create(); }
