// Fuzzes the thumbnail path of the imaging layer as stillgrab drives it: a file of the
// input's bytes, its shell item, and GetImage for a box chosen by the first two bytes.
// Every file either has a thumbnail or fails cleanly; a thumbnail fits the box, is never
// larger than the image a PNG header declares, and holds premultiplied pixels.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gdi_bitmap.h"
#include "scratch_file.h"
#include "win32.h"
#include "win32_imaging.h"

namespace {

ScratchFile* g_image = nullptr;

[[noreturn]] void Mismatch(const char* what) {
  fprintf(stderr, "thumbnail check failed: %s\n", what);
  abort();
}

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The size a PNG's header declares, when the file begins with a signature and an IHDR.
bool PngHeaderSize(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  static const uint8_t kStart[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                   0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  if (size < 24 || memcmp(data, kStart, sizeof kStart) != 0) return false;
  *width = BigEndian32(data + 16);
  *height = BigEndian32(data + 20);
  return true;
}

void CheckThumbnail(HBITMAP bitmap, LONG boxWidth, LONG boxHeight, const uint8_t* file,
                    size_t fileSize) {
  LONG width = 0, height = 0;
  BYTE* bits = nullptr;
  if (FAILED(posix_imaging::CopyBitmapPixels(bitmap, &width, &height, &bits))) {
    Mismatch("the thumbnail is no live bitmap");
  }
  if (width < 1 || height < 1 || width > boxWidth || height > boxHeight) {
    Mismatch("thumbnail outside its box");
  }
  for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i) {
    const BYTE* pixel = bits + i * 4;
    if (pixel[0] > pixel[3] || pixel[1] > pixel[3] || pixel[2] > pixel[3]) {
      Mismatch("colour above its alpha in a premultiplied pixel");
    }
  }
  free(bits);
  uint32_t sourceWidth, sourceHeight;
  if (PngHeaderSize(file, fileSize, &sourceWidth, &sourceHeight)) {
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // Upright or turned a quarter by an orientation tag: never enlarged, and either at its
    // own size or touching the box.
    const bool upright = w <= sourceWidth && h <= sourceHeight;
    const bool turned = w <= sourceHeight && h <= sourceWidth;
    if (!upright && !turned) Mismatch("thumbnail larger than the image");
    const bool ownSize =
        (w == sourceWidth && h == sourceHeight) || (w == sourceHeight && h == sourceWidth);
    if (!ownSize && width != boxWidth && height != boxHeight) {
      Mismatch("a reduced thumbnail that does not fill its box");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_image = &ScratchFile::Create("vemra-thumbnail-fuzz");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    fprintf(stderr, "COM did not start\n");
    exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const SIZE box = {1 + data[0], 1 + data[1]};
  data += 2;
  size -= 2;
  g_image->Hold(data, size);

  IShellItemImageFactory* factory = nullptr;
  if (FAILED(SHCreateItemFromParsingName(g_image->WidePath().c_str(), nullptr,
                                         IID_IShellItemImageFactory,
                                         reinterpret_cast<void**>(&factory))) ||
      factory == nullptr) {
    Mismatch("no shell item for an existing file");
  }
  HBITMAP bitmap = nullptr;
  const HRESULT result =
      factory->GetImage(box, SIIGBF_BIGGERSIZEOK | SIIGBF_THUMBNAILONLY, &bitmap);
  if (SUCCEEDED(result)) {
    if (bitmap == nullptr) Mismatch("success without a bitmap");
    CheckThumbnail(bitmap, box.cx, box.cy, data, size);
    if (!DeleteObject(bitmap)) Mismatch("the thumbnail could not be deleted");
  } else if (bitmap != nullptr) {
    Mismatch("a bitmap with a failure");
  }
  factory->Release();
  return 0;
}
