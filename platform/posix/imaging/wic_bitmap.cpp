// The imaging component's bitmap made from a GDI bitmap.
#include <stdlib.h>
#include <string.h>

#include "gdi_bitmap.h"
#include "imaging_internal.h"

namespace posix_imaging {
namespace {

// Holds its own copy of the pixels, so the GDI bitmap may be deleted while it lives. Its
// pixels are 32bppBGR: the fourth byte of each pixel is carried along and means nothing.
class WicBitmap final : public ComObject<IWICBitmap> {
 public:
  WicBitmap(LONG width, LONG height, BYTE* bits) : width_(width), height_(height), bits_(bits) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {&IID_IWICBitmapSource, &IID_IWICBitmap});
  }

  HRESULT GetSize(UINT* width, UINT* height) override {
    if (width == nullptr || height == nullptr) return E_INVALIDARG;
    *width = static_cast<UINT>(width_);
    *height = static_cast<UINT>(height_);
    return S_OK;
  }

  HRESULT GetPixelFormat(WICPixelFormatGUID* pixelFormat) override {
    if (pixelFormat == nullptr) return E_INVALIDARG;
    *pixelFormat = GUID_WICPixelFormat32bppBGR;
    return S_OK;
  }

  HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) override {
    const WICRect whole = {0, 0, width_, height_};
    const WICRect& area = rect != nullptr ? *rect : whole;
    if (buffer == nullptr || area.X < 0 || area.Y < 0 || area.Width < 0 || area.Height < 0 ||
        area.Width > width_ - area.X || area.Height > height_ - area.Y) {
      return E_INVALIDARG;
    }
    if (area.Width == 0 || area.Height == 0) return S_OK;
    const size_t rowBytes = static_cast<size_t>(area.Width) * 4;
    // The last row needs only its own bytes, not a whole stride.
    if (stride < rowBytes ||
        bufferSize <
            static_cast<size_t>(stride) * static_cast<size_t>(area.Height - 1) + rowBytes) {
      return E_INVALIDARG;
    }
    const size_t sourceStride = static_cast<size_t>(width_) * 4;
    const BYTE* source =
        bits_ + static_cast<size_t>(area.Y) * sourceStride + static_cast<size_t>(area.X) * 4;
    for (INT row = 0; row < area.Height; ++row) {
      memcpy(buffer + static_cast<size_t>(row) * stride, source + row * sourceStride, rowBytes);
    }
    return S_OK;
  }

 private:
  ~WicBitmap() override { free(bits_); }

  const INT width_;
  const INT height_;
  BYTE* const bits_;
};

}  // namespace

HRESULT CreateWicBitmapFromHBITMAP(HBITMAP bitmap, WICBitmapAlphaChannelOption options,
                                   IWICBitmap** wicBitmap) {
  if (wicBitmap == nullptr) return E_INVALIDARG;
  *wicBitmap = nullptr;
  // Keeping or premultiplying the alpha channel is not needed by any caller.
  if (options != WICBitmapIgnoreAlpha) return E_NOTIMPL;
  LONG width = 0;
  LONG height = 0;
  BYTE* bits = nullptr;
  const HRESULT copied = CopyBitmapPixels(bitmap, &width, &height, &bits);
  if (FAILED(copied)) return copied;
  auto* created = new (std::nothrow) WicBitmap(width, height, bits);
  if (created == nullptr) {
    free(bits);
    return E_OUTOFMEMORY;
  }
  *wicBitmap = created;
  return S_OK;
}

}  // namespace posix_imaging
