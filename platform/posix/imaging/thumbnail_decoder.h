// The shell's thumbnails on POSIX hosts: image files decoded with GdkPixbuf, scaled down to
// fit the requested box, turned upright, handed back as premultiplied 32-bit BGRA.
#pragma once

#include <stddef.h>

#include "win32.h"
#include "win32_imaging.h"

namespace posix_imaging {

struct ThumbnailSize {
  LONG width;
  LONG height;
};

// The size of a thumbnail of an upright image of `width` x `height` (both positive) for a
// box of `boxWidth` x `boxHeight`: an image that fits is never enlarged; otherwise the side
// that meets the box first takes the box's length and the other side is scaled with it,
// rounded half up, and is at least 1.
ThumbnailSize FitThumbnail(LONG width, LONG height, LONG boxWidth, LONG boxHeight);

// The GdkPixbuf loader for a file whose first bytes are `head`, when they identify a format
// on the allow-list (JPEG, PNG, GIF, BMP, TIFF, ICO, WebP); null for every other file.
const char* ImageLoaderForSignature(const BYTE* head, size_t length);

// The thumbnail of the file at `nativePath` fitted into `boxWidth` x `boxHeight`: top-down
// rows of 32-bit blue, green, red, alpha with the colours premultiplied by alpha, in a
// malloc'd buffer. WTS_E_FAILEDEXTRACTION for a file that has no thumbnail: not a regular
// file, not an image on the allow-list, damaged beyond decoding, or larger than we decode.
HRESULT DecodeThumbnail(const char* nativePath, LONG boxWidth, LONG boxHeight, LONG* width,
                        LONG* height, BYTE** bits);

}  // namespace posix_imaging
