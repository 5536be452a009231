// A GdkPixbuf loader that keeps to the pixel limit and scales while it decodes.
#include <errno.h>
#include <unistd.h>

#include "image_decoding.h"
#include "thumbnail_decoder.h"

namespace posix_imaging {

namespace {

// Divides the colours of an 8-bit RGBA pixbuf by alpha, rounded, at most 255.
void DivideColoursByAlpha(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    guint8* pixel = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, pixel += 4) {
      const unsigned alpha = pixel[3];
      if (alpha == 0 || alpha == 255) continue;
      for (int c = 0; c < 3; ++c) {
        const unsigned colour = (pixel[c] * 255u + alpha / 2) / alpha;
        pixel[c] = static_cast<guint8>(colour > 255 ? 255 : colour);
      }
    }
  }
}

}  // namespace

ScaledLoader::ScaledLoader(const char* loaderType, LONG decodeEdge, bool multipliedByAlpha)
    : loader_(gdk_pixbuf_loader_new_with_type(loaderType, nullptr)),
      decodeEdge_(decodeEdge),
      multipliedByAlpha_(multipliedByAlpha) {
  if (loader_ != nullptr) {
    g_signal_connect(loader_, "size-prepared", G_CALLBACK(OnSizePrepared), this);
  }
}

// A loader must be closed before its last reference goes, also when decoding stopped early.
ScaledLoader::~ScaledLoader() {
  if (loader_ == nullptr) return;
  if (!closed_) gdk_pixbuf_loader_close(loader_, nullptr);
  g_object_unref(loader_);
}

void ScaledLoader::OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer self) {
  auto* state = static_cast<ScaledLoader*>(self);
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxSourcePixels) {
    state->refused_ = true;
    // A size of zero makes the decoder stop before it allocates the image.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  state->sourceWidth_ = width;
  state->sourceHeight_ = height;
  const ThumbnailSize fitted = FitThumbnail(width, height, state->decodeEdge_, state->decodeEdge_);
  if (fitted.width == width && fitted.height == height) return;
  // Colours multiplied by alpha must be divided before they are scaled, which the loader
  // would do as soon as it is asked for the image.
  if (state->multipliedByAlpha_) {
    state->scaledWidth_ = fitted.width;
    state->scaledHeight_ = fitted.height;
  } else {
    gdk_pixbuf_loader_set_size(loader, fitted.width, fitted.height);
  }
}

bool ScaledLoader::Write(const BYTE* data, size_t length) {
  if (loader_ == nullptr || closed_ || refused_) return false;
  // A failed write has closed the loader; a refused size leaves nothing worth reading.
  if (!gdk_pixbuf_loader_write(loader_, data, static_cast<gsize>(length), nullptr)) {
    closed_ = true;
    return false;
  }
  return !refused_;
}

HRESULT ScaledLoader::Finish(DecodedImage* image) {
  if (loader_ == nullptr || closed_ || refused_) return WTS_E_FAILEDEXTRACTION;
  closed_ = true;
  // Only an error that the decoder reports at the end fails a file cut short.
  if (!gdk_pixbuf_loader_close(loader_, nullptr) || refused_) return WTS_E_FAILEDEXTRACTION;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader_);
  if (decoded == nullptr) return WTS_E_FAILEDEXTRACTION;
  if (multipliedByAlpha_ && gdk_pixbuf_get_has_alpha(decoded)) DivideColoursByAlpha(decoded);
  if (scaledWidth_ > 0) {
    PixbufReference scaled(
        gdk_pixbuf_scale_simple(decoded, scaledWidth_, scaledHeight_, GDK_INTERP_BILINEAR));
    if (scaled == nullptr) return E_OUTOFMEMORY;
    // The orientation tag among them.
    gdk_pixbuf_copy_options(decoded, scaled.get());
    image->pixbuf = std::move(scaled);
  } else {
    image->pixbuf.reset(static_cast<GdkPixbuf*>(g_object_ref(decoded)));
  }
  image->sourceWidth = sourceWidth_;
  image->sourceHeight = sourceHeight_;
  return S_OK;
}

ssize_t ReadSome(int fd, BYTE* buffer, size_t length) {
  ssize_t count;
  do {
    count = read(fd, buffer, length);
  } while (count < 0 && errno == EINTR);
  return count;
}

ssize_t ReadAt(int fd, BYTE* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t count =
        pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace posix_imaging
