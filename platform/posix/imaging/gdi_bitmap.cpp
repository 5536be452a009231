// GDI bitmap handles and DeleteObject.
#include "gdi_bitmap.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_set>

struct HBITMAP__ {
  LONG width;
  LONG height;
  BYTE* bits;
};

namespace posix_imaging {
namespace {

// The live handles. GDI refuses a handle it did not give out or already deleted, rather
// than freeing it twice; the table lets DeleteObject do the same without reading the
// memory behind a stale handle.
std::mutex g_bitmapLock;
std::unordered_set<HBITMAP> g_liveBitmaps;

}  // namespace

HBITMAP CreateBitmapHandle(LONG width, LONG height, BYTE* bits) {
  auto* bitmap = static_cast<HBITMAP>(malloc(sizeof(HBITMAP__)));
  if (bitmap == nullptr) {
    free(bits);
    return nullptr;
  }
  *bitmap = {width, height, bits};
  {
    std::lock_guard<std::mutex> guard(g_bitmapLock);
    g_liveBitmaps.insert(bitmap);
  }
  return bitmap;
}

HRESULT CopyBitmapPixels(HBITMAP bitmap, LONG* width, LONG* height, BYTE** bits) {
  std::lock_guard<std::mutex> guard(g_bitmapLock);
  if (g_liveBitmaps.count(bitmap) == 0) return E_INVALIDARG;
  const size_t size = static_cast<size_t>(bitmap->width) * static_cast<size_t>(bitmap->height) * 4;
  auto* copy = static_cast<BYTE*>(malloc(size));
  if (copy == nullptr) return E_OUTOFMEMORY;
  memcpy(copy, bitmap->bits, size);
  *width = bitmap->width;
  *height = bitmap->height;
  *bits = copy;
  return S_OK;
}

}  // namespace posix_imaging

using namespace posix_imaging;

BOOL DeleteObject(HGDIOBJ object) {
  auto bitmap = static_cast<HBITMAP>(object);
  {
    std::lock_guard<std::mutex> guard(g_bitmapLock);
    if (g_liveBitmaps.erase(bitmap) == 0) return FALSE;
  }
  free(bitmap->bits);
  free(bitmap);
  return TRUE;
}
