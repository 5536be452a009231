// COM, the shell's item image factory, the imaging component with its PNG encoder and GDI
// bitmaps: the services that stillgrab calls.
//
// On Windows this header includes the SDK and nothing else. On every other host it
// declares the subset that stillgrab uses, as small abstract classes with the interface and
// method names the caller uses; platform/posix/imaging/ implements them.
#pragma once

#ifdef _WIN32

#include <objbase.h>
#include <shobjidl.h>
#include <wincodec.h>
#include <windows.h>

#else

#include <stdint.h>

#include "win32.h"

typedef int INT;
typedef LONG HRESULT;

// Results. A failure is negative; S_FALSE is a success that did nothing new.
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define WTS_E_FAILEDEXTRACTION ((HRESULT)0x8004B200u)
#define WINCODEC_ERR_WRONGSTATE ((HRESULT)0x88982F04u)
#define WINCODEC_ERR_VALUEOUTOFRANGE ((HRESULT)0x88982F05u)
#define WINCODEC_ERR_NOTINITIALIZED ((HRESULT)0x88982F0Cu)
#define WINCODEC_ERR_COMPONENTNOTFOUND ((HRESULT)0x88982F50u)
#define WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT ((HRESULT)0x88982F80u)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// A Windows error code carried in an HRESULT (facility 7).
inline HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? S_OK : (HRESULT)((error & 0x0000FFFFu) | 0x80070000u);
}

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID WICPixelFormatGUID;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ISequentialStream = {
    0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
inline constexpr IID IID_IStream = {
    0x0000000c, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IShellItemImageFactory = {
    0xbcc18b79, 0xba16, 0x442f, {0x80, 0xc4, 0x8a, 0x59, 0xc3, 0x0c, 0x46, 0x3b}};
// The first-version imaging factory class.
inline constexpr CLSID CLSID_WICImagingFactory = {
    0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
inline constexpr IID IID_IWICImagingFactory = {
    0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
inline constexpr IID IID_IWICBitmapSource = {
    0x00000120, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICBitmap = {
    0x00000121, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICBitmapEncoder = {
    0x00000103, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICBitmapFrameEncode = {
    0x00000105, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICStream = {
    0x135ff860, 0x22b7, 0x4ddf, {0xb0, 0xf6, 0x21, 0x8f, 0x4f, 0x29, 0x9a, 0x43}};
inline constexpr GUID GUID_ContainerFormatPng = {
    0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};
// 32 bits a pixel: blue, green, red, alpha.
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat32bppBGRA = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};
// 32 bits a pixel: blue, green, red and an unused byte.
inline constexpr WICPixelFormatGUID GUID_WICPixelFormat32bppBGR = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0e}};

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE;

typedef struct WICRect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
} WICRect;

typedef void* HGDIOBJ;
// A top-down 32-bit BGRA pixel buffer, owned by the caller until DeleteObject.
typedef struct HBITMAP__* HBITMAP;
typedef struct HPALETTE__* HPALETTE;

enum COINIT { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
enum CLSCTX { CLSCTX_INPROC_SERVER = 0x1 };

typedef int SIIGBF;
enum {
  SIIGBF_BIGGERSIZEOK = 0x1,
  SIIGBF_ICONONLY = 0x4,
  SIIGBF_THUMBNAILONLY = 0x8,
};

enum WICBitmapAlphaChannelOption {
  WICBitmapUseAlpha = 0x0,
  WICBitmapUsePremultipliedAlpha = 0x1,
  WICBitmapIgnoreAlpha = 0x2,
};

enum WICBitmapEncoderCacheOption {
  WICBitmapEncoderCacheInMemory = 0x0,
  WICBitmapEncoderCacheTempFile = 0x1,
  WICBitmapEncoderNoCache = 0x2,
};

class IBindCtx;
class IPropertyBag2;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class ISequentialStream : public IUnknown {
 public:
  virtual HRESULT Write(const void* data, ULONG size, ULONG* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

class IStream : public ISequentialStream {
 protected:
  ~IStream() = default;
};

class IWICStream : public IStream {
 public:
  virtual HRESULT InitializeFromFilename(LPCWSTR fileName, DWORD desiredAccess) = 0;

 protected:
  ~IWICStream() = default;
};

class IWICBitmapSource : public IUnknown {
 public:
  virtual HRESULT GetSize(UINT* width, UINT* height) = 0;
  virtual HRESULT GetPixelFormat(WICPixelFormatGUID* pixelFormat) = 0;
  // Copies the pixels of `rect` (null: the whole bitmap), row after row `stride` bytes
  // apart, into `buffer` of `bufferSize` bytes.
  virtual HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) = 0;

 protected:
  ~IWICBitmapSource() = default;
};

class IWICBitmap : public IWICBitmapSource {
 protected:
  ~IWICBitmap() = default;
};

class IWICBitmapFrameEncode : public IUnknown {
 public:
  virtual HRESULT Initialize(IPropertyBag2* encoderOptions) = 0;
  virtual HRESULT SetSize(UINT width, UINT height) = 0;
  // Takes the closest format the encoder writes and stores it back in *pixelFormat.
  virtual HRESULT SetPixelFormat(WICPixelFormatGUID* pixelFormat) = 0;
  // Appends the rows of `rect` (null: the whole source) to the frame.
  virtual HRESULT WriteSource(IWICBitmapSource* source, WICRect* rect) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IWICBitmapFrameEncode() = default;
};

class IWICBitmapEncoder : public IUnknown {
 public:
  virtual HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) = 0;
  virtual HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** encoderOptions) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IWICBitmapEncoder() = default;
};

class IWICImagingFactory : public IUnknown {
 public:
  virtual HRESULT CreateEncoder(REFGUID containerFormat, const GUID* vendor,
                                IWICBitmapEncoder** encoder) = 0;
  virtual HRESULT CreateStream(IWICStream** stream) = 0;
  virtual HRESULT CreateBitmapFromHBITMAP(HBITMAP bitmap, HPALETTE palette,
                                          WICBitmapAlphaChannelOption options,
                                          IWICBitmap** wicBitmap) = 0;

 protected:
  ~IWICImagingFactory() = default;
};

class IShellItemImageFactory : public IUnknown {
 public:
  virtual HRESULT GetImage(SIZE size, SIIGBF flags, HBITMAP* bitmap) = 0;

 protected:
  ~IShellItemImageFactory() = default;
};

// COM start-up for the calling thread, balanced by CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize(void);
// Knows one class, CLSID_WICImagingFactory; any other is REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid,
                         LPVOID* object);
// The shell item of an existing file or folder, asked for `riid`.
HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx* bindContext, REFIID riid,
                                    void** object);
BOOL DeleteObject(HGDIOBJ object);

#endif  // _WIN32
