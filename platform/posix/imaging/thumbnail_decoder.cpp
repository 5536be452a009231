// Decoding an image file into a thumbnail with GdkPixbuf.
#include "thumbnail_decoder.h"

#include <errno.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

#include "imaging_internal.h"

namespace posix_imaging {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

// Every format but JPEG and WebP is decoded at full size before it is scaled, so a source
// image may have at most 2^27 pixels (512 MiB at four bytes each; a 100-megapixel camera
// image fits). A larger image, or a small file that only claims to be one, has no
// thumbnail; this is refused before the decoder allocates anything.
constexpr int64_t kMaxSourcePixels = int64_t{1} << 27;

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

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufReference = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A loader must be closed before its last reference goes, also when decoding stopped early.
struct LoaderCloseAndUnref {
  void operator()(GdkPixbufLoader* loader) const {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
};
using LoaderReference = std::unique_ptr<GdkPixbufLoader, LoaderCloseAndUnref>;

struct LoadState {
  // The image is decoded to fit a square of this edge. The decoder sees the image as
  // stored, before a quarter turn from its orientation tag may swap its sides; fitted into
  // the square, the upright image covers the requested box either way.
  LONG decodeEdge;
  // The image's own size, as stored.
  gint sourceWidth;
  gint sourceHeight;
  bool refused;
};

// The decoder reports the stored size before it allocates the image. Asking for a smaller
// size here lets JPEG and WebP decode at a reduced scale; the others are scaled by the
// loader when they are complete.
void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* state = static_cast<LoadState*>(data);
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxSourcePixels) {
    state->refused = true;
    // A size of zero makes the decoder stop before it allocates the image.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  state->sourceWidth = width;
  state->sourceHeight = height;
  const ThumbnailSize fitted = FitThumbnail(width, height, state->decodeEdge, state->decodeEdge);
  if (fitted.width != width || fitted.height != height) {
    gdk_pixbuf_loader_set_size(loader, fitted.width, fitted.height);
  }
}

ssize_t ReadChunk(int fd, BYTE* buffer) {
  ssize_t count;
  do {
    count = read(fd, buffer, kReadChunkBytes);
  } while (count < 0 && errno == EINTR);
  return count;
}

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

// Feeds the file to the loader for `loaderType`: the `length` bytes already in `buffer`,
// then the rest, read through the same buffer. The decoded image, scaled to fit the decode
// square as stored, or null when the file cannot be decoded or is too large.
PixbufReference DecodeScaled(int fd, BYTE* buffer, ssize_t length, const char* loaderType,
                             LoadState* state, HRESULT* result) {
  *result = WTS_E_FAILEDEXTRACTION;
  LoaderReference loader(gdk_pixbuf_loader_new_with_type(loaderType, nullptr));
  if (loader == nullptr) return nullptr;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(OnSizePrepared), state);
  while (length > 0) {
    // A failed write has closed the loader; a refused size leaves nothing worth reading.
    if (!gdk_pixbuf_loader_write(loader.get(), buffer, static_cast<gsize>(length), nullptr) ||
        state->refused) {
      return nullptr;
    }
    length = ReadChunk(fd, buffer);
  }
  if (length < 0) {
    *result = FailureFromErrno(errno);
    return nullptr;
  }
  // A file cut short decodes as far as it goes: the loaders fill what is missing, as
  // viewers do. Only an error that the decoder reports at the end fails.
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || state->refused) return nullptr;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return nullptr;
  *result = S_OK;
  return PixbufReference(static_cast<GdkPixbuf*>(g_object_ref(decoded)));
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
  const ssize_t headLength = ReadChunk(file.get(), buffer.get());
  if (headLength < 0) return FailureFromErrno(errno);
  const char* loaderType = ImageLoaderForSignature(buffer.get(), static_cast<size_t>(headLength));
  if (loaderType == nullptr) return WTS_E_FAILEDEXTRACTION;

  LoadState state = {boxWidth > boxHeight ? boxWidth : boxHeight, 0, 0, false};
  HRESULT result;
  PixbufReference decoded =
      DecodeScaled(file.get(), buffer.get(), headLength, loaderType, &state, &result);
  if (decoded == nullptr) return result;

  const bool swapsSides = OrientationSwapsSides(decoded.get());
  PixbufReference upright(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
  if (upright == nullptr) return E_OUTOFMEMORY;
  // Only a box that is not square needs this: the upright image fitted into the decode
  // square is scaled down once more to fit the box.
  const ThumbnailSize wanted =
      swapsSides ? FitThumbnail(state.sourceHeight, state.sourceWidth, boxWidth, boxHeight)
                 : FitThumbnail(state.sourceWidth, state.sourceHeight, boxWidth, boxHeight);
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
