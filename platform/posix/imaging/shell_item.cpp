// Shell items by parsing name, and their image factory.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <new>

#include "gdi_bitmap.h"
#include "imaging_internal.h"
#include "posix_native_path.h"
#include "thumbnail_decoder.h"

namespace posix_imaging {
namespace {

// An existing file or folder. This host draws no icons, so an item whose file is not an
// image on the allow-list has no image at all, whatever the flags ask.
class ShellItem final : public ComObject<IShellItemImageFactory> {
 public:
  // Takes `nativePath` (malloc'd).
  explicit ShellItem(char* nativePath) : nativePath_(nativePath) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {&IID_IShellItemImageFactory});
  }

  // The image is fitted into `size` and never enlarged, so SIIGBF_BIGGERSIZEOK changes
  // nothing.
  HRESULT GetImage(SIZE size, SIIGBF flags, HBITMAP* bitmap) override {
    if (bitmap == nullptr) return E_POINTER;
    *bitmap = nullptr;
    if (size.cx <= 0 || size.cy <= 0) return E_INVALIDARG;
    if ((flags & SIIGBF_ICONONLY) != 0) return E_NOTIMPL;
    LONG width = 0;
    LONG height = 0;
    BYTE* bits = nullptr;
    const HRESULT decoded = DecodeThumbnail(nativePath_, size.cx, size.cy, &width, &height, &bits);
    if (FAILED(decoded)) return decoded;
    *bitmap = CreateBitmapHandle(width, height, bits);
    return *bitmap != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~ShellItem() override { free(nativePath_); }

  char* const nativePath_;
};

}  // namespace
}  // namespace posix_imaging

using namespace posix_imaging;

HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx* /*bindContext*/, REFIID riid,
                                    void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (path == nullptr) return E_INVALIDARG;
  if (!ComStartedOnThisThread()) return CO_E_NOTINITIALIZED;
  char* native = PosixNativePathFromWide(path);
  if (native == nullptr) return FailureFromError(GetLastError());
  // The item must exist; what it is (a link, a folder) is for GetImage to judge.
  struct stat info;
  if (lstat(native, &info) != 0) {
    const DWORD error = posix_platform::ErrorFromErrnoForPath(errno, native);
    free(native);
    return FailureFromError(error);
  }
  auto* item = new (std::nothrow) ShellItem(native);
  if (item == nullptr) {
    free(native);
    return E_OUTOFMEMORY;
  }
  const HRESULT answered = item->QueryInterface(riid, object);
  item->Release();
  return answered;
}
