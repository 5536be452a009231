// The imaging component's PNG encoder and its one frame, over libpng.
//
// The frame writes 8-bit RGBA with alpha 255, which is what the Windows encoder writes for
// a source whose alpha channel is disregarded. Rows go to the stream as they are encoded:
// nothing is cached in memory or in a temporary file.
#include <png.h>
#include <setjmp.h>

#include <memory>
#include <new>

#include "imaging_internal.h"

namespace posix_imaging {
namespace {

// zlib level 3 with libpng's default filters: on photographic thumbnails several times
// faster than the default level for files a few percent larger; at the largest edge
// lengths the encoder would otherwise take most of a run.
constexpr int kCompressionLevel = 3;

// Where libpng's output goes, and the stream's result when a write fails.
struct PngSink {
  IStream* stream;
  HRESULT writeResult;
};

// libpng reports errors by longjmp to the setjmp of the step that called it. The steps
// and callbacks below hold nothing that needs a destructor, so nothing is skipped.
void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

void OnPngWrite(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // A chunk is shorter than 2^31 bytes, so its length fits a ULONG.
  const HRESULT written = sink->stream->Write(data, static_cast<ULONG>(length), nullptr);
  if (FAILED(written)) {
    sink->writeResult = written;
    png_error(png, "stream write failed");
  }
}

// The stream writes through to the file; there is nothing to flush.
void OnPngFlush(png_structp /*png*/) {}

bool StartPng(png_structp png, png_infop info, PngSink* sink, png_uint_32 width,
              png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, OnPngWrite, OnPngFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kCompressionLevel);
  png_set_bgr(png);
  png_write_info(png, info);
  return true;
}

bool WritePngRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool FinishPng(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

class PngEncoder final : public ComObject<IWICBitmapEncoder> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {&IID_IWICBitmapEncoder});
  }

  // Every cache option behaves as WICBitmapEncoderNoCache: the frame writes its rows to
  // the stream as it encodes them.
  HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) override {
    if (stream_ != nullptr) return WINCODEC_ERR_WRONGSTATE;
    if (stream == nullptr || cacheOption < WICBitmapEncoderCacheInMemory ||
        cacheOption > WICBitmapEncoderNoCache) {
      return E_INVALIDARG;
    }
    stream->AddRef();
    stream_ = stream;
    return S_OK;
  }

  HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** encoderOptions) override;

  HRESULT Commit() override {
    if (!frameCommitted_ || committed_) return WINCODEC_ERR_WRONGSTATE;
    committed_ = true;
    return S_OK;
  }

  IStream* stream() const { return stream_; }
  void OnFrameCommitted() { frameCommitted_ = true; }

 private:
  ~PngEncoder() override {
    if (stream_ != nullptr) stream_->Release();
  }

  IStream* stream_ = nullptr;
  bool frameCreated_ = false;
  bool frameCommitted_ = false;
  bool committed_ = false;
};

class PngFrame final : public ComObject<IWICBitmapFrameEncode> {
 public:
  explicit PngFrame(PngEncoder* encoder) : encoder_(encoder) { encoder_->AddRef(); }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {&IID_IWICBitmapFrameEncode});
  }

  HRESULT Initialize(IPropertyBag2* encoderOptions) override {
    if (phase_ != Phase::kCreated) return WINCODEC_ERR_WRONGSTATE;
    // The encoder hands out no options bag, so there is none to take.
    if (encoderOptions != nullptr) return E_INVALIDARG;
    phase_ = Phase::kInitialized;
    return S_OK;
  }

  HRESULT SetSize(UINT width, UINT height) override {
    if (phase_ != Phase::kInitialized) return WINCODEC_ERR_WRONGSTATE;
    // PNG sides are below 2^31; a row of four bytes a pixel must also fit a UINT.
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX / 4 || height > PNG_UINT_31_MAX) {
      return E_INVALIDARG;
    }
    width_ = width;
    height_ = height;
    return S_OK;
  }

  // 32bppBGRA is the one format written; whatever is asked for, that is stored back.
  HRESULT SetPixelFormat(WICPixelFormatGUID* pixelFormat) override {
    if (phase_ != Phase::kInitialized) return WINCODEC_ERR_WRONGSTATE;
    if (pixelFormat == nullptr) return E_INVALIDARG;
    *pixelFormat = GUID_WICPixelFormat32bppBGRA;
    return S_OK;
  }

  HRESULT WriteSource(IWICBitmapSource* source, WICRect* rect) override;

  HRESULT Commit() override {
    if (phase_ != Phase::kWriting || rowsWritten_ != height_) return WINCODEC_ERR_WRONGSTATE;
    if (!FinishPng(png_, info_)) return Fail();
    phase_ = Phase::kCommitted;
    encoder_->OnFrameCommitted();
    return S_OK;
  }

 private:
  enum class Phase { kCreated, kInitialized, kWriting, kCommitted, kFailed };

  ~PngFrame() override {
    if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    encoder_->Release();
  }

  HRESULT Start();
  // After a libpng error the frame takes no more calls.
  HRESULT Fail() {
    phase_ = Phase::kFailed;
    return FAILED(sink_.writeResult) ? sink_.writeResult : E_FAIL;
  }

  PngEncoder* const encoder_;
  Phase phase_ = Phase::kCreated;
  UINT width_ = 0;
  UINT height_ = 0;
  UINT rowsWritten_ = 0;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngSink sink_ = {nullptr, S_OK};
  std::unique_ptr<BYTE[]> row_;
};

HRESULT PngEncoder::CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** encoderOptions) {
  if (frame == nullptr) return E_INVALIDARG;
  *frame = nullptr;
  if (encoderOptions != nullptr) {
    // No encoder options are offered; the frame is configured by its own calls.
    *encoderOptions = nullptr;
    return E_NOTIMPL;
  }
  if (stream_ == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
  // A PNG holds one image.
  if (frameCreated_) return WINCODEC_ERR_WRONGSTATE;
  auto* created = new (std::nothrow) PngFrame(this);
  if (created == nullptr) return E_OUTOFMEMORY;
  frameCreated_ = true;
  *frame = created;
  return S_OK;
}

HRESULT PngFrame::Start() {
  row_.reset(new (std::nothrow) BYTE[static_cast<size_t>(width_) * 4]);
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (png_ != nullptr) info_ = png_create_info_struct(png_);
  if (row_ == nullptr || png_ == nullptr || info_ == nullptr) {
    phase_ = Phase::kFailed;
    return E_OUTOFMEMORY;
  }
  sink_.stream = encoder_->stream();
  if (!StartPng(png_, info_, &sink_, width_, height_)) return Fail();
  phase_ = Phase::kWriting;
  return S_OK;
}

HRESULT PngFrame::WriteSource(IWICBitmapSource* source, WICRect* rect) {
  if (phase_ != Phase::kInitialized && phase_ != Phase::kWriting) return WINCODEC_ERR_WRONGSTATE;
  if (width_ == 0) return WINCODEC_ERR_WRONGSTATE;
  if (source == nullptr) return E_INVALIDARG;
  UINT sourceWidth = 0;
  UINT sourceHeight = 0;
  HRESULT result = source->GetSize(&sourceWidth, &sourceHeight);
  if (FAILED(result)) return result;
  WICPixelFormatGUID sourceFormat;
  result = source->GetPixelFormat(&sourceFormat);
  if (FAILED(result)) return result;
  if (sourceFormat != GUID_WICPixelFormat32bppBGR) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;

  // The rows of `area` are appended below those already written; they must span the
  // frame's width.
  const WICRect whole = {0, 0, static_cast<INT>(sourceWidth), static_cast<INT>(sourceHeight)};
  const WICRect area = rect != nullptr ? *rect : whole;
  if (area.X < 0 || area.Y < 0 || area.Height < 0 || static_cast<UINT>(area.Width) != width_ ||
      static_cast<UINT>(area.X) + width_ > sourceWidth ||
      static_cast<UINT>(area.Y) + static_cast<UINT>(area.Height) > sourceHeight ||
      static_cast<UINT>(area.Height) > height_ - rowsWritten_) {
    return E_INVALIDARG;
  }
  if (phase_ == Phase::kInitialized) {
    result = Start();
    if (FAILED(result)) return result;
  }
  const UINT rowBytes = width_ * 4;
  for (INT row = 0; row < area.Height; ++row) {
    const WICRect line = {area.X, area.Y + row, area.Width, 1};
    result = source->CopyPixels(&line, rowBytes, rowBytes, row_.get());
    if (FAILED(result)) {
      phase_ = Phase::kFailed;
      return result;
    }
    // The fourth byte of a 32bppBGR pixel means nothing; the PNG's alpha is opaque.
    for (UINT x = 3; x < rowBytes; x += 4) row_[x] = 0xFF;
    if (!WritePngRow(png_, row_.get())) return Fail();
    ++rowsWritten_;
  }
  return S_OK;
}

}  // namespace

IWICBitmapEncoder* NewPngEncoder() { return new (std::nothrow) PngEncoder(); }

}  // namespace posix_imaging
