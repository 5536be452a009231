// Writes a test image in a format that the tests do not write themselves (JPEG, TIFF, WebP,
// ICO), through GdkPixbuf's savers.
//
//   image_fixture_writer FORMAT WIDTH HEIGHT PATTERN OUTPUT
//
// PATTERN is "flat:RRGGBB" (one colour), "halves:RRGGBB:RRGGBB" (top half, bottom half) or
// "gradient" (smooth colours with some noise, like a photograph for the encoders).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool ParseColour(const char* text, guint8 rgb[3]) {
  if (strlen(text) < 6) return false;
  for (int i = 0; i < 3; ++i) {
    char part[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    rgb[i] = static_cast<guint8>(strtol(part, &end, 16));
    if (*end != 0) return false;
  }
  return true;
}

bool Paint(GdkPixbuf* pixbuf, const char* pattern) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  guint8 top[3];
  guint8 bottom[3];
  const bool flat = strncmp(pattern, "flat:", 5) == 0;
  const bool halves = strncmp(pattern, "halves:", 7) == 0;
  const bool gradient = strcmp(pattern, "gradient") == 0;
  if (flat && !ParseColour(pattern + 5, top)) return false;
  if (flat) memcpy(bottom, top, 3);
  if (halves && (strlen(pattern) != 20 || !ParseColour(pattern + 7, top) ||
                 !ParseColour(pattern + 14, bottom))) {
    return false;
  }
  if (!flat && !halves && !gradient) return false;
  guint32 noise = 12345;
  for (int y = 0; y < height; ++y) {
    guint8* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      guint8* pixel = row + 3 * x;
      if (gradient) {
        noise = noise * 1103515245u + 12345u;
        const int jitter = static_cast<int>((noise >> 16) & 15);
        pixel[0] = static_cast<guint8>((x * 255) / width);
        pixel[1] = static_cast<guint8>((y * 255) / height);
        pixel[2] = static_cast<guint8>(((x + y) & 127) + jitter);
      } else {
        memcpy(pixel, 2 * y < height ? top : bottom, 3);
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s FORMAT WIDTH HEIGHT PATTERN OUTPUT\n", argv[0]);
    return 2;
  }
  const char* format = argv[1];
  const int width = atoi(argv[2]);
  const int height = atoi(argv[3]);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (pixbuf == nullptr || !Paint(pixbuf, argv[4])) {
    fprintf(stderr, "cannot paint %dx%d with %s\n", width, height, argv[4]);
    return 2;
  }
  GError* error = nullptr;
  // High JPEG quality keeps flat colours within a few levels of what was painted.
  const bool saved =
      strcmp(format, "jpeg") == 0
          ? gdk_pixbuf_save(pixbuf, argv[5], format, &error, "quality", "95", nullptr)
          : gdk_pixbuf_save(pixbuf, argv[5], format, &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    fprintf(stderr, "cannot save %s: %s\n", format, error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
