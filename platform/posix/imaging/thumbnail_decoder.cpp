// Decoding an image file into a thumbnail with GdkPixbuf.
#include "thumbnail_decoder.h"

#include <errno.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

#include "image_decoding.h"
#include "imaging_internal.h"

namespace posix_imaging {
namespace {

// A shell call never writes to the program's console. GdkPixbuf, GLib and the loaders
// report through GLib's log, which is turned off for the whole process, once.
void SilenceLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    g_log_set_writer_func(
        [](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
        nullptr, nullptr);
  });
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  const int fd_;
};

// Orientations 5 to 8 of the EXIF or TIFF orientation tag turn the image a quarter.
bool OrientationSwapsSides(GdkPixbuf* pixbuf) {
  const gchar* orientation = gdk_pixbuf_get_option(pixbuf, "orientation");
  if (orientation == nullptr) return false;
  const int value = atoi(orientation);
  return value >= 5 && value <= 8;
}

BYTE Premultiply(BYTE colour, BYTE alpha) {
  return static_cast<BYTE>((unsigned{colour} * alpha + 127) / 255);
}

HRESULT ToPremultipliedBgra(GdkPixbuf* pixbuf, LONG* width, LONG* height, BYTE** bits) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    return WTS_E_FAILEDEXTRACTION;
  }
  const int pixelsWide = gdk_pixbuf_get_width(pixbuf);
  const int pixelsHigh = gdk_pixbuf_get_height(pixbuf);
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* source = gdk_pixbuf_read_pixels(pixbuf);
  auto* out = static_cast<BYTE*>(
      malloc(static_cast<size_t>(pixelsWide) * static_cast<size_t>(pixelsHigh) * 4));
  if (out == nullptr) return E_OUTOFMEMORY;
  BYTE* target = out;
  for (int y = 0; y < pixelsHigh; ++y) {
    const guint8* pixel = source + static_cast<size_t>(y) * stride;
    for (int x = 0; x < pixelsWide; ++x, pixel += channels, target += 4) {
      const BYTE alpha = channels == 4 ? pixel[3] : 0xFF;
      target[0] = Premultiply(pixel[2], alpha);
      target[1] = Premultiply(pixel[1], alpha);
      target[2] = Premultiply(pixel[0], alpha);
      target[3] = alpha;
    }
  }
  *width = pixelsWide;
  *height = pixelsHigh;
  *bits = out;
  return S_OK;
}

// Feeds the file to a loader for `loaderType`: the `length` bytes already in `buffer`, then
// the rest, read through the same buffer.
HRESULT DecodeWhole(int fd, BYTE* buffer, ssize_t length, const char* loaderType, LONG decodeEdge,
                    DecodedImage* image) {
  const bool multipliedByAlpha =
      strcmp(loaderType, "tiff") == 0 && TiffColoursComeMultipliedByAlpha(fd);
  ScaledLoader loader(loaderType, decodeEdge, multipliedByAlpha);
  while (length > 0) {
    if (!loader.Write(buffer, static_cast<size_t>(length))) return WTS_E_FAILEDEXTRACTION;
    length = ReadSome(fd, buffer, kReadChunkBytes);
  }
  if (length < 0) return FailureFromErrno(errno);
  return loader.Finish(image);
}

}  // namespace

HRESULT DecodeThumbnail(const char* nativePath, LONG boxWidth, LONG boxHeight, LONG* width,
                        LONG* height, BYTE** bits) {
  SilenceLibraryMessages();
  // As every reader of this platform: links are not followed, and opening a FIFO must not
  // wait for a writer.
  FileDescriptor file(open(nativePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return FailureFromErrno(errno);
  struct stat info;
  if (fstat(file.get(), &info) != 0) {
    return FailureFromErrno(errno);
  }
  // Folders, devices, FIFOs and sockets have no thumbnail.
  if (!S_ISREG(info.st_mode)) return WTS_E_FAILEDEXTRACTION;

  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kReadChunkBytes]);
  if (buffer == nullptr) return E_OUTOFMEMORY;
  const ssize_t headLength = ReadSome(file.get(), buffer.get(), kReadChunkBytes);
  if (headLength < 0) return FailureFromErrno(errno);
  const char* loaderType = ImageLoaderForSignature(buffer.get(), static_cast<size_t>(headLength));
  if (loaderType == nullptr) return WTS_E_FAILEDEXTRACTION;

  // The image is decoded to fit a square of this edge. The decoder sees the image as
  // stored, before a quarter turn from its orientation tag may swap its sides; fitted into
  // the square, the upright image covers the requested box either way.
  const LONG decodeEdge = boxWidth > boxHeight ? boxWidth : boxHeight;
  DecodedImage image = {nullptr, 0, 0};
  HRESULT result;
  if (strcmp(loaderType, "ico") == 0) {
    result = DecodeIcon(file.get(), info.st_size, decodeEdge, buffer.get(), &image);
  } else if (strcmp(loaderType, "webp") == 0) {
    result =
        DecodeWebP(file.get(), buffer.get(), static_cast<size_t>(headLength), decodeEdge, &image);
  } else {
    result = DecodeWhole(file.get(), buffer.get(), headLength, loaderType, decodeEdge, &image);
  }
  if (FAILED(result)) return result;
  GdkPixbuf* decoded = image.pixbuf.get();

  const bool swapsSides = OrientationSwapsSides(decoded);
  PixbufReference upright(gdk_pixbuf_apply_embedded_orientation(decoded));
  if (upright == nullptr) return E_OUTOFMEMORY;
  // Only a box that is not square needs this: the upright image fitted into the decode
  // square is scaled down once more to fit the box.
  const ThumbnailSize wanted =
      swapsSides ? FitThumbnail(image.sourceHeight, image.sourceWidth, boxWidth, boxHeight)
                 : FitThumbnail(image.sourceWidth, image.sourceHeight, boxWidth, boxHeight);
  if (gdk_pixbuf_get_width(upright.get()) != wanted.width ||
      gdk_pixbuf_get_height(upright.get()) != wanted.height) {
    PixbufReference refitted(
        gdk_pixbuf_scale_simple(upright.get(), wanted.width, wanted.height, GDK_INTERP_BILINEAR));
    if (refitted == nullptr) return E_OUTOFMEMORY;
    upright = std::move(refitted);
  }
  return ToPremultipliedBgra(upright.get(), width, height, bits);
}

}  // namespace posix_imaging
