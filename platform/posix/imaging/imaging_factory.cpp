// The imaging component's factory: bitmaps from GDI bitmaps, file streams, the PNG encoder.
#include <new>

#include "imaging_internal.h"

namespace posix_imaging {
namespace {

class ImagingFactory final : public ComObject<IWICImagingFactory> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {&IID_IWICImagingFactory});
  }

  // PNG is the one container with an encoder here. A preferred vendor is a preference
  // only, as on Windows, so it changes nothing.
  HRESULT CreateEncoder(REFGUID containerFormat, const GUID* /*vendor*/,
                        IWICBitmapEncoder** encoder) override {
    if (encoder == nullptr) return E_INVALIDARG;
    *encoder = nullptr;
    if (containerFormat != GUID_ContainerFormatPng) return WINCODEC_ERR_COMPONENTNOTFOUND;
    *encoder = NewPngEncoder();
    return *encoder != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT CreateStream(IWICStream** stream) override {
    if (stream == nullptr) return E_INVALIDARG;
    *stream = NewFileStream();
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // The palette matters only for bitmaps of 8 bits a pixel or fewer; these have 32.
  HRESULT CreateBitmapFromHBITMAP(HBITMAP bitmap, HPALETTE /*palette*/,
                                  WICBitmapAlphaChannelOption options,
                                  IWICBitmap** wicBitmap) override {
    return CreateWicBitmapFromHBITMAP(bitmap, options, wicBitmap);
  }

 private:
  ~ImagingFactory() override = default;
};

}  // namespace

HRESULT CreateImagingFactory(REFIID riid, void** object) {
  auto* factory = new (std::nothrow) ImagingFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT answered = factory->QueryInterface(riid, object);
  factory->Release();
  return answered;
}

}  // namespace posix_imaging
