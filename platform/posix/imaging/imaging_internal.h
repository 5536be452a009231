// Shared pieces of the POSIX imaging layer: reference counting and the objects that the
// COM entry points and the imaging factory hand out.
#pragma once

#include <atomic>
#include <initializer_list>

#include "posix_internal.h"
#include "win32.h"
#include "win32_imaging.h"

namespace posix_imaging {

// A Windows error code as a failed HRESULT. A code of 0, an error that went unrecorded,
// fails too: no caller may be told of success and be left without its object.
inline HRESULT FailureFromError(DWORD error) {
  return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// The failed HRESULT for the errno of a failed POSIX call.
inline HRESULT FailureFromErrno(int error) {
  return FailureFromError(posix_platform::ErrorFromErrno(error));
}

// Reference counting for an object that implements `Interface`. Every interface of this
// layer derives from the one before it in a single chain (IUnknown <- IWICBitmapSource <-
// IWICBitmap, ...), so one pointer to the object serves as each of them.
template <class Interface>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

  // QueryInterface for an object that answers to IUnknown and to `interfaces`.
  HRESULT Answer(REFIID riid, void** object, std::initializer_list<const IID*> interfaces) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    bool known = riid == IID_IUnknown;
    for (const IID* iid : interfaces) known = known || riid == *iid;
    if (!known) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }

 private:
  // A new object starts with the one reference that its creator hands out.
  std::atomic<ULONG> references_{1};
};

// Whether the calling thread is inside a COM apartment (CoInitializeEx succeeded and was
// not yet balanced).
bool ComStartedOnThisThread();

// The imaging factory, asked for `riid`.
HRESULT CreateImagingFactory(REFIID riid, void** object);

// A copy of the pixels of `bitmap`; only WICBitmapIgnoreAlpha is supported.
HRESULT CreateWicBitmapFromHBITMAP(HBITMAP bitmap, WICBitmapAlphaChannelOption options,
                                   IWICBitmap** wicBitmap);

// A stream that is not yet bound to a file; null when memory runs out.
IWICStream* NewFileStream();

// A PNG encoder that is not yet bound to a stream; null when memory runs out.
IWICBitmapEncoder* NewPngEncoder();

}  // namespace posix_imaging
