// WebP files, whose first bytes tell their size and whether they are animated.
//
// GdkPixbuf's WebP loader decodes an image at its full size even after the size-prepared
// handler has refused it, so the pixel limit is kept here, before the loader sees the file.
//
// The thumbnail of an animated WebP is its first frame. The loader decodes every frame of
// an animation before it hands over the first, so its memory grows with the number of
// frames. Here libwebp's demuxer finds the first frame, the file is read only up to its end,
// and that frame alone is decoded onto a canvas of the animation's size: the memory of a
// still image of that size, whatever the number of frames.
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

struct FreeBytes {
  void operator()(uint8_t* bytes) const { free(bytes); }
};

// The file's bytes read so far, in a buffer that at least doubles when it grows, so the
// demuxer, which parses from the start each time, sees each byte a bounded number of times.
class FileBytes {
 public:
  bool Append(const BYTE* data, size_t length) {
    if (length > capacity_ - size_) {
      size_t capacity = capacity_ == 0 ? kReadChunkBytes : capacity_;
      while (length > capacity - size_) {
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
      }
      auto* grown = static_cast<uint8_t*>(realloc(bytes_.get(), capacity));
      if (grown == nullptr) return false;
      // realloc has freed or kept the old block; either way `grown` is the one to own.
      bytes_.release();
      bytes_.reset(grown);
      capacity_ = capacity;
    }
    memcpy(bytes_.get() + size_, data, length);
    size_ += length;
    return true;
  }
  WebPData data() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t, FreeBytes> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Decodes `frame` onto a transparent canvas of `canvasWidth` x `canvasHeight`. The first
// frame is drawn on nothing: blended or not, its pixels are the canvas's where it lies.
HRESULT DrawFirstFrame(const WebPIterator& frame, uint32_t canvasWidth, uint32_t canvasHeight,
                       PixbufReference* canvas) {
  if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
      uint32_t(frame.x_offset) + uint32_t(frame.width) > canvasWidth ||
      uint32_t(frame.y_offset) + uint32_t(frame.height) > canvasHeight) {
    return WTS_E_FAILEDEXTRACTION;
  }
  canvas->reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(canvasWidth),
                               static_cast<int>(canvasHeight)));
  if (*canvas == nullptr) return E_OUTOFMEMORY;
  gdk_pixbuf_fill(canvas->get(), 0);
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(canvas->get()));
  guint8* pixels = gdk_pixbuf_get_pixels(canvas->get());

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return WTS_E_FAILEDEXTRACTION;
  // GdkPixbuf's layout: red, green, blue, alpha, not premultiplied.
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels + static_cast<size_t>(frame.y_offset) * stride +
                              static_cast<size_t>(frame.x_offset) * 4;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size =
      stride * static_cast<size_t>(frame.height - 1) + static_cast<size_t>(frame.width) * 4;
  const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return WTS_E_FAILEDEXTRACTION;
  // The frame's own header must agree with the size the animation gave it.
  if (config.input.width != frame.width || config.input.height != frame.height) {
    return WTS_E_FAILEDEXTRACTION;
  }
  return S_OK;
}

}  // namespace

WebPKind InspectWebP(const BYTE* head, size_t length) {
  WebPBitstreamFeatures features;
  // A file too short or too damaged to tell is the loader's to judge.
  if (WebPGetFeatures(head, length, &features) != VP8_STATUS_OK) return WebPKind::kStill;
  if (int64_t{features.width} * features.height > kMaxSourcePixels) return WebPKind::kTooLarge;
  return features.has_animation ? WebPKind::kAnimated : WebPKind::kStill;
}

HRESULT DecodeAnimatedWebP(int fd, const BYTE* head, size_t length, LONG decodeEdge,
                           DecodedImage* image) {
  FileBytes file;
  if (!file.Append(head, length)) return E_OUTOFMEMORY;
  std::unique_ptr<BYTE[]> chunk;
  for (;;) {
    const WebPData data = file.data();
    WebPDemuxState state;
    DemuxReference demuxer(WebPDemuxPartial(&data, &state));
    if (state == WEBP_DEMUX_PARSE_ERROR) return WTS_E_FAILEDEXTRACTION;
    // Until the headers are complete there is no demuxer, or one without the canvas.
    if (demuxer != nullptr && state != WEBP_DEMUX_PARSING_HEADER) {
      const uint32_t canvasWidth = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
      const uint32_t canvasHeight = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
      if (canvasWidth == 0 || canvasHeight == 0 ||
          int64_t{canvasWidth} * canvasHeight > kMaxSourcePixels) {
        return WTS_E_FAILEDEXTRACTION;
      }
      WebPIterator frame;
      if (WebPDemuxGetFrame(demuxer.get(), 1, &frame)) {
        const bool complete = frame.complete != 0;
        HRESULT drawn = WTS_E_FAILEDEXTRACTION;
        PixbufReference canvas;
        if (complete) drawn = DrawFirstFrame(frame, canvasWidth, canvasHeight, &canvas);
        WebPDemuxReleaseIterator(&frame);
        if (complete) {
          if (FAILED(drawn)) return drawn;
          const auto width = static_cast<gint>(canvasWidth);
          const auto height = static_cast<gint>(canvasHeight);
          const ThumbnailSize fitted = FitThumbnail(width, height, decodeEdge, decodeEdge);
          if (fitted.width != width || fitted.height != height) {
            canvas.reset(gdk_pixbuf_scale_simple(canvas.get(), fitted.width, fitted.height,
                                                 GDK_INTERP_BILINEAR));
            if (canvas == nullptr) return E_OUTOFMEMORY;
          }
          image->pixbuf = std::move(canvas);
          image->sourceWidth = width;
          image->sourceHeight = height;
          return S_OK;
        }
      }
      // The whole file is parsed and holds no complete first frame.
      if (state == WEBP_DEMUX_DONE) return WTS_E_FAILEDEXTRACTION;
    }
    if (chunk == nullptr) {
      chunk.reset(new (std::nothrow) BYTE[kReadChunkBytes]);
      if (chunk == nullptr) return E_OUTOFMEMORY;
    }
    const ssize_t count = ReadSome(fd, chunk.get(), kReadChunkBytes);
    if (count < 0) return FailureFromErrno(errno);
    // The file ends before its first frame does.
    if (count == 0) return WTS_E_FAILEDEXTRACTION;
    if (!file.Append(chunk.get(), static_cast<size_t>(count))) return E_OUTOFMEMORY;
  }
}

}  // namespace posix_imaging
