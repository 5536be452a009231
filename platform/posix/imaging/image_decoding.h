// The decoding half of the thumbnail path: a GdkPixbuf loader that keeps to the pixel limit
// and scales while it decodes, and the containers whose image we pick ourselves before a
// loader sees it (WebP, decoded by libwebp itself; one image of an icon).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>

#include "win32.h"
#include "win32_imaging.h"

namespace posix_imaging {

// Every format but JPEG and lossy WebP is decoded at full size before it is scaled, so a
// source image may have at most 2^27 pixels (512 MiB at four bytes each; a 100-megapixel
// camera image fits). A larger image, or a small file that only claims to be one, has no
// thumbnail; this is refused before the decoder allocates anything.
constexpr int64_t kMaxSourcePixels = int64_t{1} << 27;

// The size of the buffer that files are read through.
constexpr size_t kReadChunkBytes = 64 * 1024;

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufReference = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// An image as stored, scaled down to fit the decode square.
struct DecodedImage {
  PixbufReference pixbuf;
  // The image's own size, as stored.
  gint sourceWidth;
  gint sourceHeight;
};

// A GdkPixbuf loader for one image. The decoder reports the stored size before it
// allocates the image: a size over the pixel limit stops it there, any other is scaled to
// fit a square of `decodeEdge` (JPEG decodes at a reduced scale, the others are
// scaled by the loader when they are complete). With `multipliedByAlpha`, the loader hands
// back colours that are multiplied by alpha already; they are divided by it before the image
// is scaled, so that it comes out as any other.
class ScaledLoader {
 public:
  ScaledLoader(const char* loaderType, LONG decodeEdge, bool multipliedByAlpha = false);
  ScaledLoader(const ScaledLoader&) = delete;
  ScaledLoader& operator=(const ScaledLoader&) = delete;
  ~ScaledLoader();

  // Hands the next `length` bytes of the image to the decoder; false when it has failed or
  // refused the image's size, after which nothing more is worth writing.
  bool Write(const BYTE* data, size_t length);

  // Ends the image. A file cut short decodes as far as it goes: the loaders fill what is
  // missing, as viewers do. WTS_E_FAILEDEXTRACTION when the decoder failed or refused the
  // size, at any point.
  HRESULT Finish(DecodedImage* image);

 private:
  static void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer self);

  GdkPixbufLoader* loader_;
  const LONG decodeEdge_;
  const bool multipliedByAlpha_;
  gint sourceWidth_ = 0;
  gint sourceHeight_ = 0;
  // The size to scale to in Finish, where the loader is not asked to scale.
  gint scaledWidth_ = 0;
  gint scaledHeight_ = 0;
  bool refused_ = false;
  bool closed_ = false;
};

// read() and pread() that go on after an interruption; -1 with errno on failure, fewer
// bytes than asked only at the end of the file.
ssize_t ReadSome(int fd, BYTE* buffer, size_t length);
ssize_t ReadAt(int fd, BYTE* buffer, size_t length, off_t offset);

// The little-endian fields of the containers that are parsed here (icon directories, BMP
// headers, RIFF chunks).
inline uint16_t LittleEndian16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t LittleEndian32(const BYTE* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void PutLittleEndian32(BYTE* p, uint32_t value) {
  for (size_t b = 0; b < 4; ++b) p[b] = static_cast<BYTE>(value >> (8 * b));
}

// Whether GdkPixbuf's TIFF loader hands back the colours of the TIFF in `fd` multiplied by
// alpha; false for a file without alpha, or one that libtiff cannot open. The file is read
// with pread, so the descriptor's offset is left where it was.
bool TiffColoursComeMultipliedByAlpha(int fd);

// The thumbnail of the WebP file in `fd`, of which the `length` bytes in `head` are already
// read, decoded to fit a square of `decodeEdge`: a still image, or an animation's first
// frame on its canvas. An image or canvas over the pixel limit is refused before anything
// else is read or allocated.
HRESULT DecodeWebP(int fd, const BYTE* head, size_t length, LONG decodeEdge, DecodedImage* image);

// The image of the icon in `fd` (`fileSize` bytes) that the shell takes for a thumbnail of
// `decodeEdge`, decoded; `buffer` holds kReadChunkBytes bytes to read through.
HRESULT DecodeIcon(int fd, off_t fileSize, LONG decodeEdge, BYTE* buffer, DecodedImage* image);

}  // namespace posix_imaging
