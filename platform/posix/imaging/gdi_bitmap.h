// GDI bitmaps: an HBITMAP is a top-down 32-bit pixel buffer (blue, green, red, alpha; the
// colours premultiplied by alpha, as GDI alpha bitmaps hold them), owned by the caller until
// DeleteObject.
#pragma once

#include "win32.h"
#include "win32_imaging.h"

namespace posix_imaging {

// A bitmap handle for `bits` (malloc'd, width * height * 4 bytes, rows without padding),
// which the handle then owns; on failure null, and `bits` is freed.
HBITMAP CreateBitmapHandle(LONG width, LONG height, BYTE* bits);

// A malloc'd copy of the pixels of a live bitmap handle, with its size. E_INVALIDARG when
// `bitmap` is not a live bitmap handle.
HRESULT CopyBitmapPixels(HBITMAP bitmap, LONG* width, LONG* height, BYTE** bits);

}  // namespace posix_imaging
