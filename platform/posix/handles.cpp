// Handle checks and CloseHandle, shared by every kind of object the layer hands out.
#include "posix_internal.h"
#include "win32.h"

namespace posix_platform {

HandleHeader* CheckHandle(HANDLE handle, HandleKind kind) {
  auto* header = static_cast<HandleHeader*>(handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || header->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return header;
}

}  // namespace posix_platform

BOOL CloseHandle(HANDLE handle) {
  using posix_platform::HandleHeader;
  using posix_platform::HandleKind;
  auto* header = static_cast<HandleHeader*>(handle);
  // Search handles are closed with FindClose only, as on Windows.
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    if (header->kind == HandleKind::kFile) return posix_platform::CloseFileHandle(header);
    if (header->kind == HandleKind::kThread) return posix_platform::CloseThreadHandle(header);
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
