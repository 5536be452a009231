// COM start-up per thread and object creation by class identifier.
#include "imaging_internal.h"

namespace posix_imaging {
namespace {

// Each thread's apartment: how often it was entered, and how.
thread_local ULONG t_initializeCount = 0;
thread_local DWORD t_apartmentMode = COINIT_MULTITHREADED;

}  // namespace

bool ComStartedOnThisThread() { return t_initializeCount > 0; }

}  // namespace posix_imaging

using namespace posix_imaging;

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved != nullptr) return E_INVALIDARG;
  // The other bits (OLE1 DDE, speed over memory) are hints with no effect here.
  const DWORD mode = coInit & COINIT_APARTMENTTHREADED;
  if (t_initializeCount > 0) {
    // Entering the same apartment again succeeds and must be balanced as well; asking for
    // the other kind is refused and needs no CoUninitialize.
    if (mode != t_apartmentMode) return RPC_E_CHANGED_MODE;
    ++t_initializeCount;
    return S_FALSE;
  }
  t_apartmentMode = mode;
  t_initializeCount = 1;
  return S_OK;
}

void CoUninitialize(void) {
  if (t_initializeCount > 0) --t_initializeCount;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid,
                         LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!ComStartedOnThisThread()) return CO_E_NOTINITIALIZED;
  // The imaging factory is the one class registered here, and only in-process.
  if (clsid != CLSID_WICImagingFactory || (clsContext & CLSCTX_INPROC_SERVER) == 0) {
    return REGDB_E_CLASSNOTREG;
  }
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return CreateImagingFactory(riid, object);
}
