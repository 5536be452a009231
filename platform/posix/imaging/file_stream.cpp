// The imaging component's stream over an output file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "imaging_internal.h"
#include "posix_native_path.h"

namespace posix_imaging {
namespace {

// Writes go straight to the file, so what an encoder writes is in the file when Write
// returns and nothing is cached in between.
class FileStream final : public ComObject<IWICStream> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {&IID_ISequentialStream, &IID_IStream, &IID_IWICStream});
  }

  // Creates the file, or replaces the one at `fileName`. Only writing is supported.
  HRESULT InitializeFromFilename(LPCWSTR fileName, DWORD desiredAccess) override {
    if (fd_ >= 0) return WINCODEC_ERR_WRONGSTATE;
    if (fileName == nullptr || desiredAccess != GENERIC_WRITE) return E_INVALIDARG;
    char* native = PosixNativePathFromWide(fileName);
    if (native == nullptr) return FailureFromError(GetLastError());
    // O_NONBLOCK: a FIFO with no reader fails at once instead of waiting for one.
    int fd;
    do {
      fd = open(native, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const DWORD error = posix_platform::ErrorFromErrnoForPath(errno, native);
      free(native);
      return FailureFromError(error);
    }
    free(native);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      // A FIFO that has a reader, or a device: neither is a file that holds an image.
      close(fd);
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    fd_ = fd;
    return S_OK;
  }

  HRESULT Write(const void* data, ULONG size, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (fd_ < 0) return WINCODEC_ERR_NOTINITIALIZED;
    if (data == nullptr && size > 0) return E_INVALIDARG;
    const auto* bytes = static_cast<const BYTE*>(data);
    ULONG done = 0;
    while (done < size) {
      const ssize_t count = write(fd_, bytes + done, size - done);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (written != nullptr) *written = done;
        return FailureFromErrno(errno);
      }
      if (count == 0) {
        if (written != nullptr) *written = done;
        return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
      }
      done += static_cast<ULONG>(count);
    }
    if (written != nullptr) *written = done;
    return S_OK;
  }

 private:
  ~FileStream() override {
    // Every byte went out through write(); a local file system reports no error here that
    // write() did not report first.
    if (fd_ >= 0) close(fd_);
  }

  int fd_ = -1;
};

}  // namespace

IWICStream* NewFileStream() { return new (std::nothrow) FileStream(); }

}  // namespace posix_imaging
