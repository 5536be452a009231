// WebP files, decoded with libwebp straight to the thumbnail's size.
//
// libwebp scales while it decodes, so no image is ever held at its full size as pixels of
// ours: a lossy image needs only a few rows of its own at a time, a lossless one the
// decoder's one full-size copy, which no decoder of that format can do without. GdkPixbuf's
// loader is not used: it decodes an image at its full size even after the size-prepared
// handler has refused it, and it hands the file to libwebp in fixed steps that the decoder
// copies and parses again, so its time grows with the square of the file's size.
//
// The file is walked once, chunk by chunk, and of the chunks before the picture only those
// that libwebp uses are read and handed to it, each once, so its time grows with the file's
// size alone and its memory with the picture's, however many or large the chunks before it.
//
// The thumbnail of an animated WebP is its first frame. The file is read only up to that
// frame's end, libwebp's demuxer checks it, and that frame alone is decoded, scaled into its
// place on a transparent canvas of the thumbnail's size, whatever the number of frames or the
// size of the canvas. The frame's data is held whole while it is decoded: a lossless frame
// takes what the same picture as a still image takes, whose decoder needs its data whole too,
// but a lossy frame takes more than the same picture as a still, which is decoded as its data
// arrives: once to twice the frame's data more.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <new>

#include "image_decoding.h"
#include "imaging_internal.h"
#include "thumbnail_decoder.h"

namespace posix_imaging {
namespace {

struct DemuxDelete {
  void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};
using DemuxReference = std::unique_ptr<WebPDemuxer, DemuxDelete>;

struct IncrementalDelete {
  void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};
using IncrementalReference = std::unique_ptr<WebPIDecoder, IncrementalDelete>;

struct FreeBytes {
  void operator()(uint8_t* bytes) const { free(bytes); }
};

// How much to read next when `held` bytes are read: an eighth more, so that copying all
// that is held after every step costs at most nine times one copy of the whole, while a
// step never holds much more than is needed.
size_t NextReadStep(size_t held) { return held / 8 > kReadChunkBytes ? held / 8 : kReadChunkBytes; }

// A chunk's tag as LittleEndian32 reads it from the file.
constexpr uint32_t FourCc(const char (&tag)[5]) {
  return uint32_t{static_cast<unsigned char>(tag[0])} |
         uint32_t{static_cast<unsigned char>(tag[1])} << 8 |
         uint32_t{static_cast<unsigned char>(tag[2])} << 16 |
         uint32_t{static_cast<unsigned char>(tag[3])} << 24;
}

constexpr size_t kRiffHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;

// A growing buffer of bytes, filled from what is already read or from the file.
class ByteBuffer {
 public:
  bool Append(const BYTE* data, size_t length) {
    if (!Reserve(length)) return false;
    memcpy(bytes_.get() + size_, data, length);
    size_ += length;
    return true;
  }

  // Appends the `length` bytes of `fd` from `offset`, read in steps that grow with what is
  // held, so that a size that lies in a short file never reserves much past its end. S_FALSE
  // when the file ends first.
  HRESULT AppendFile(int fd, uint64_t offset, uint64_t length) {
    while (length > 0) {
      size_t step = NextReadStep(size_);
      if (step > length) step = static_cast<size_t>(length);
      if (!Reserve(step)) return E_OUTOFMEMORY;
      const ssize_t count = ReadAt(fd, bytes_.get() + size_, step, static_cast<off_t>(offset));
      if (count < 0) return FailureFromErrno(errno);
      size_ += static_cast<size_t>(count);
      if (static_cast<size_t>(count) < step) return S_FALSE;
      offset += step;
      length -= step;
    }
    return S_OK;
  }

  BYTE* bytes() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  // The capacity grows by what is asked for, not doubled, and stays close to the size.
  bool Reserve(size_t length) {
    if (length <= capacity_ - size_) return true;
    auto* grown = static_cast<uint8_t*>(realloc(bytes_.get(), size_ + length));
    if (grown == nullptr) return false;
    // realloc has freed or kept the old block; either way `grown` is the one to own.
    bytes_.release();
    bytes_.reset(grown);
    capacity_ = size_ + length;
    return true;
  }

  std::unique_ptr<uint8_t, FreeBytes> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The chunk headers of a file, read through a window of the file so that many small chunks
// take few reads, and a large chunk that is passed over is not read at all.
class ChunkHeaders {
 public:
  ChunkHeaders(int fd, const BYTE* head, size_t length) : fd_(fd), windowLength_(length) {
    window_.reset(new (std::nothrow) BYTE[kReadChunkBytes]);
    if (window_ != nullptr) memcpy(window_.get(), head, length);
  }

  // The 8-byte header of the chunk at `offset`; S_FALSE when the file ends first.
  HRESULT At(uint64_t offset, BYTE header[kChunkHeaderBytes]) {
    if (window_ == nullptr) return E_OUTOFMEMORY;
    if (offset < windowOffset_ || offset + kChunkHeaderBytes > windowOffset_ + windowLength_) {
      const ssize_t count = ReadAt(fd_, window_.get(), kReadChunkBytes, static_cast<off_t>(offset));
      if (count < 0) return FailureFromErrno(errno);
      windowOffset_ = offset;
      windowLength_ = static_cast<size_t>(count);
      if (windowLength_ < kChunkHeaderBytes) return S_FALSE;
    }
    memcpy(header, window_.get() + (offset - windowOffset_), kChunkHeaderBytes);
    return S_OK;
  }

 private:
  const int fd_;
  std::unique_ptr<BYTE[]> window_;
  uint64_t windowOffset_ = 0;
  size_t windowLength_;
};

// The chunks of a WebP file that libwebp reads for its picture, copied into one buffer as a
// WebP file of their own, up to the chunk that holds the picture: its header is copied, and
// where its payload lies in the file is noted. Of the chunks before it, only those that
// libwebp uses are copied, and each once, so that neither the number nor the size of the
// others costs a read, a copy or memory: the chunks that libwebp passes over unread
// (metadata and unknown chunks), every ALPH chunk but the last, which alone it decodes, and
// every ANIM chunk but the first. libwebp then parses only what the picture needs, once, and
// decides on it as it would on the whole file.
struct PictureChunks {
  ByteBuffer file;
  uint32_t pictureTag = 0;
  uint64_t payloadOffset = 0;
  uint64_t payloadSize = 0;
  bool alpha = false;
};

// The fields of an ANIM chunk: background colour and loop count.
constexpr uint32_t kAnimationFieldBytes = 6;

// Appends a chunk header of `tag` and `size`, then the `length` bytes of `fd` from `offset`.
HRESULT AppendChunk(int fd, uint32_t tag, uint32_t size, uint64_t offset, uint64_t length,
                    ByteBuffer* file) {
  BYTE header[kChunkHeaderBytes];
  PutLittleEndian32(header, tag);
  PutLittleEndian32(header + 4, size);
  if (!file->Append(header, kChunkHeaderBytes)) return E_OUTOFMEMORY;
  const HRESULT copied = file->AppendFile(fd, offset, length);
  return copied == S_FALSE ? WTS_E_FAILEDEXTRACTION : copied;
}

// A still image is read by libwebp's decoder: the first chunk, the last alpha chunk, and the
// first VP8 or VP8L chunk, which holds the picture. An animation is read by its demuxer, which
// also reads the first ANIM chunk, refuses a second VP8X chunk or an ANIM chunk too short for
// its fields, and reads ANMF frames: the first ANMF, or an image chunk, which it rejects in an
// animation, ends the chunks that matter for the first frame.
HRESULT GatherPictureChunks(int fd, const BYTE* head, size_t length, bool animation,
                            PictureChunks* chunks) {
  const uint64_t riffEnd = 8 + uint64_t{LittleEndian32(head + 4)};
  if (!chunks->file.Append(head, kRiffHeaderBytes)) return E_OUTOFMEMORY;
  ChunkHeaders headers(fd, head, length);
  uint64_t alphaPayload = 0;
  uint32_t alphaSize = 0;
  uint64_t alphaPadded = 0;
  bool animationFields = false;
  for (uint64_t offset = kRiffHeaderBytes;;) {
    BYTE header[kChunkHeaderBytes];
    if (offset + kChunkHeaderBytes > riffEnd) return WTS_E_FAILEDEXTRACTION;
    const HRESULT read = headers.At(offset, header);
    if (read != S_OK) return FAILED(read) ? read : WTS_E_FAILEDEXTRACTION;
    const uint32_t tag = LittleEndian32(header);
    const uint32_t size = LittleEndian32(header + 4);
    const uint64_t payload = offset + kChunkHeaderBytes;
    // The picture's chunk may lack the padding byte after an odd size; no other may.
    const uint64_t padded = uint64_t{size} + (size & 1);
    const bool picture =
        tag == FourCc("VP8 ") || tag == FourCc("VP8L") || (animation && tag == FourCc("ANMF"));
    if (picture) {
      if (size > riffEnd - payload) return WTS_E_FAILEDEXTRACTION;
      if (chunks->alpha) {
        const HRESULT copied =
            AppendChunk(fd, FourCc("ALPH"), alphaSize, alphaPayload, alphaPadded, &chunks->file);
        if (FAILED(copied)) return copied;
      }
      if (!chunks->file.Append(header, kChunkHeaderBytes)) return E_OUTOFMEMORY;
      chunks->pictureTag = tag;
      chunks->payloadOffset = payload;
      chunks->payloadSize = size;
      // The RIFF size of the gathered file, once the payload follows; never more than the
      // file's own, as chunks were only left out or cut short.
      const uint64_t riffSize = chunks->file.size() + padded - 8;
      PutLittleEndian32(chunks->file.bytes() + 4, static_cast<uint32_t>(riffSize));
      return S_OK;
    }
    if (padded > riffEnd - payload) return WTS_E_FAILEDEXTRACTION;
    HRESULT copied = S_OK;
    if (tag == FourCc("ALPH")) {
      chunks->alpha = true;
      alphaPayload = payload;
      alphaSize = size;
      alphaPadded = padded;
    } else if (offset == kRiffHeaderBytes) {
      // The extended header, whose size the first bytes were checked for.
      copied = AppendChunk(fd, tag, size, payload, padded, &chunks->file);
    } else if (animation && tag == FourCc("VP8X")) {
      return WTS_E_FAILEDEXTRACTION;
    } else if (animation && tag == FourCc("ANIM")) {
      if (padded < kAnimationFieldBytes) return WTS_E_FAILEDEXTRACTION;
      // The demuxer reads the fields and passes over the rest of the chunk.
      if (!animationFields) {
        copied = AppendChunk(fd, tag, kAnimationFieldBytes, payload, kAnimationFieldBytes,
                             &chunks->file);
      }
      animationFields = true;
    }
    if (FAILED(copied)) return copied;
    offset = payload + padded;
  }
}

// Copies the picture chunk's payload after its header, padded; S_FALSE when the file ends
// before the picture does, with all that it holds copied.
HRESULT AppendPicture(int fd, PictureChunks* chunks) {
  const HRESULT copied = chunks->file.AppendFile(fd, chunks->payloadOffset, chunks->payloadSize);
  if (copied != S_OK) return copied;
  const BYTE pad = 0;
  if ((chunks->payloadSize & 1) != 0 && !chunks->file.Append(&pad, 1)) return E_OUTOFMEMORY;
  return S_OK;
}

// A new pixbuf of `size`, transparent where it has alpha.
HRESULT NewPixbuf(ThumbnailSize size, bool alpha, PixbufReference* pixbuf) {
  pixbuf->reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8,
                               static_cast<int>(size.width), static_cast<int>(size.height)));
  if (*pixbuf == nullptr) return E_OUTOFMEMORY;
  gdk_pixbuf_fill(pixbuf->get(), 0);
  return S_OK;
}

// Points the decoder's output at the `width` x `height` pixels of `pixbuf` from column `x`,
// row `y`, and has it scale the image to that size when it is stored at another.
void DecodeInto(GdkPixbuf* pixbuf, int x, int y, int width, int height, int storedWidth,
                int storedHeight, WebPDecoderConfig* config) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  // GdkPixbuf's layout: red, green, blue and, when it has one, alpha, not premultiplied.
  config->output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config->output.is_external_memory = 1;
  config->output.u.RGBA.rgba = gdk_pixbuf_get_pixels(pixbuf) + static_cast<size_t>(y) * stride +
                               static_cast<size_t>(x) * static_cast<size_t>(channels);
  config->output.u.RGBA.stride = static_cast<int>(stride);
  config->output.u.RGBA.size = stride * static_cast<size_t>(height - 1) +
                               static_cast<size_t>(width) * static_cast<size_t>(channels);
  if (width != storedWidth || height != storedHeight) {
    config->options.use_scaling = 1;
    config->options.scaled_width = width;
    config->options.scaled_height = height;
  }
}

// How a still image's decoding ended. A file cut short decodes as far as it goes, as the
// other formats do: the rows that the decoder had no data for stay as the pixbuf was
// filled, black or transparent.
HRESULT DecodingResult(VP8StatusCode status, bool cutShort) {
  if (status == VP8_STATUS_OK || (status == VP8_STATUS_SUSPENDED && cutShort)) return S_OK;
  return status == VP8_STATUS_OUT_OF_MEMORY ? E_OUTOFMEMORY : WTS_E_FAILEDEXTRACTION;
}

// A lossy image without alpha: libwebp decodes it as its data arrives and keeps only what it
// has not used yet, so the picture's payload is handed over in steps and never held whole.
// The steps grow with what was handed over since the decoder last gave a row: while it
// holds all that it is given (until it has every partition of the picture) they grow
// geometrically, so that its copying of what it holds on every step adds up to a few times
// the payload, and while rows come out they stay small.
HRESULT DecodeAsItArrives(int fd, const PictureChunks& chunks, WebPDecoderConfig* config) {
  IncrementalReference decoder(WebPIDecode(nullptr, 0, config));
  if (decoder == nullptr) return E_OUTOFMEMORY;
  VP8StatusCode status = WebPIAppend(decoder.get(), chunks.file.bytes(), chunks.file.size());
  std::unique_ptr<BYTE[]> buffer;
  size_t capacity = 0;
  size_t sinceLastRow = 0;
  int rows = 0;
  bool cutShort = false;
  uint64_t offset = chunks.payloadOffset;
  for (uint64_t left = chunks.payloadSize; status == VP8_STATUS_SUSPENDED && left > 0;) {
    size_t length = NextReadStep(sinceLastRow);
    if (length > left) length = static_cast<size_t>(left);
    if (length > capacity) {
      buffer.reset(new (std::nothrow) BYTE[length]);
      if (buffer == nullptr) return E_OUTOFMEMORY;
      capacity = length;
    }
    const ssize_t count = ReadAt(fd, buffer.get(), length, static_cast<off_t>(offset));
    if (count < 0) return FailureFromErrno(errno);
    if (count > 0) status = WebPIAppend(decoder.get(), buffer.get(), static_cast<size_t>(count));
    if (static_cast<size_t>(count) < length) {
      cutShort = true;
      break;
    }
    offset += length;
    left -= length;
    int lastRow = 0;
    WebPIDecGetRGB(decoder.get(), &lastRow, nullptr, nullptr, nullptr);
    sinceLastRow = lastRow > rows ? 0 : sinceLastRow + length;
    rows = lastRow;
  }
  return DecodingResult(status, cutShort);
}

// Any other still image: its decoder needs the whole picture, so it is read once and handed
// over in one call, in place.
HRESULT DecodeAllAtOnce(int fd, PictureChunks* chunks, WebPDecoderConfig* config) {
  const HRESULT read = AppendPicture(fd, chunks);
  if (FAILED(read)) return read;
  IncrementalReference decoder(WebPIDecode(nullptr, 0, config));
  if (decoder == nullptr) return E_OUTOFMEMORY;
  const VP8StatusCode status =
      WebPIUpdate(decoder.get(), chunks->file.bytes(), chunks->file.size());
  return DecodingResult(status, read == S_FALSE);
}

HRESULT DecodeStill(int fd, const BYTE* head, size_t length, const WebPBitstreamFeatures& features,
                    LONG decodeEdge, DecodedImage* image) {
  PictureChunks chunks;
  const HRESULT gathered = GatherPictureChunks(fd, head, length, false, &chunks);
  if (FAILED(gathered)) return gathered;
  const ThumbnailSize fitted =
      FitThumbnail(features.width, features.height, decodeEdge, decodeEdge);
  const bool alpha = features.has_alpha != 0 || chunks.alpha;
  PixbufReference pixbuf;
  const HRESULT created = NewPixbuf(fitted, alpha, &pixbuf);
  if (FAILED(created)) return created;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return WTS_E_FAILEDEXTRACTION;
  DecodeInto(pixbuf.get(), 0, 0, fitted.width, fitted.height, features.width, features.height,
             &config);
  // libwebp checks, before it decodes a pixel, that the picture's own header gives the size
  // that the first bytes gave (the canvas of an extended file), from which the pixel limit
  // and the scaling were worked out.
  const HRESULT decoded = chunks.pictureTag == FourCc("VP8 ") && !alpha
                              ? DecodeAsItArrives(fd, chunks, &config)
                              : DecodeAllAtOnce(fd, &chunks, &config);
  if (FAILED(decoded)) return decoded;
  image->pixbuf = std::move(pixbuf);
  image->sourceWidth = features.width;
  image->sourceHeight = features.height;
  return S_OK;
}

// `edge` of the canvas scaled from `from` to `to` pixels, rounded half up.
int ScaleEdge(int64_t edge, int64_t to, int64_t from) {
  return static_cast<int>((2 * edge * to + from) / (2 * from));
}

// The span of the thumbnail that a frame's span from `start`, `length` long, on a canvas side
// of `from` pixels covers on a thumbnail side of `to`: its edges scaled as the canvas is, so
// that frames that meet on the canvas would meet on the thumbnail, and at least a pixel wide.
void ScaleSpan(int start, int length, int from, int to, int* scaledStart, int* scaledLength) {
  *scaledStart = ScaleEdge(start, to, from);
  *scaledLength = ScaleEdge(int64_t{start} + length, to, from) - *scaledStart;
  if (*scaledLength < 1) *scaledLength = 1;
  if (*scaledStart > to - *scaledLength) *scaledStart = to - *scaledLength;
}

// Decodes `frame` onto a transparent canvas of `fitted`, the thumbnail of a canvas of
// `canvasWidth` x `canvasHeight`. The first frame is drawn on nothing: blended or not, its
// pixels are the canvas's where it lies.
HRESULT DrawFirstFrame(const WebPIterator& frame, uint32_t canvasWidth, uint32_t canvasHeight,
                       ThumbnailSize fitted, PixbufReference* canvas) {
  if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
      uint32_t(frame.x_offset) + uint32_t(frame.width) > canvasWidth ||
      uint32_t(frame.y_offset) + uint32_t(frame.height) > canvasHeight) {
    return WTS_E_FAILEDEXTRACTION;
  }
  const HRESULT created = NewPixbuf(fitted, true, canvas);
  if (FAILED(created)) return created;
  int x, y, width, height;
  ScaleSpan(frame.x_offset, frame.width, static_cast<int>(canvasWidth), fitted.width, &x, &width);
  ScaleSpan(frame.y_offset, frame.height, static_cast<int>(canvasHeight), fitted.height, &y,
            &height);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return WTS_E_FAILEDEXTRACTION;
  DecodeInto(canvas->get(), x, y, width, height, frame.width, frame.height, &config);
  const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_OUT_OF_MEMORY) return E_OUTOFMEMORY;
  if (status != VP8_STATUS_OK) return WTS_E_FAILEDEXTRACTION;
  // The frame's own header must agree with the size the animation gave it.
  if (config.input.width != frame.width || config.input.height != frame.height) {
    return WTS_E_FAILEDEXTRACTION;
  }
  return S_OK;
}

HRESULT DecodeFirstFrame(int fd, const BYTE* head, size_t length, LONG decodeEdge,
                         DecodedImage* image) {
  PictureChunks chunks;
  HRESULT result = GatherPictureChunks(fd, head, length, true, &chunks);
  if (SUCCEEDED(result)) result = AppendPicture(fd, &chunks);
  // The file ends before its first frame does.
  if (result != S_OK) return FAILED(result) ? result : WTS_E_FAILEDEXTRACTION;
  const WebPData data = {chunks.file.bytes(), chunks.file.size()};
  DemuxReference demuxer(WebPDemux(&data));
  if (demuxer == nullptr) return WTS_E_FAILEDEXTRACTION;
  // The canvas is the one whose size DecodeWebP has checked against the pixel limit.
  const uint32_t canvasWidth = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
  const uint32_t canvasHeight = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demuxer.get(), 1, &frame)) return WTS_E_FAILEDEXTRACTION;
  const auto width = static_cast<gint>(canvasWidth);
  const auto height = static_cast<gint>(canvasHeight);
  PixbufReference canvas;
  result = frame.complete != 0
               ? DrawFirstFrame(frame, canvasWidth, canvasHeight,
                                FitThumbnail(width, height, decodeEdge, decodeEdge), &canvas)
               : WTS_E_FAILEDEXTRACTION;
  WebPDemuxReleaseIterator(&frame);
  if (FAILED(result)) return result;
  image->pixbuf = std::move(canvas);
  image->sourceWidth = width;
  image->sourceHeight = height;
  return S_OK;
}

}  // namespace

HRESULT DecodeWebP(int fd, const BYTE* head, size_t length, LONG decodeEdge, DecodedImage* image) {
  WebPBitstreamFeatures features;
  // The first bytes give the image's size, or an animation's canvas.
  if (WebPGetFeatures(head, length, &features) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0 || int64_t{features.width} * features.height > kMaxSourcePixels) {
    return WTS_E_FAILEDEXTRACTION;
  }
  return features.has_animation ? DecodeFirstFrame(fd, head, length, decodeEdge, image)
                                : DecodeStill(fd, head, length, features, decodeEdge, image);
}

}  // namespace posix_imaging
