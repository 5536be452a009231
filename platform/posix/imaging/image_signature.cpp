// Which image files have a thumbnail: the allow-list, recognised by the files' first bytes.
// The name of a file is never consulted, so a renamed file is judged by what it holds.
#include <stdint.h>
#include <string.h>

#include "thumbnail_decoder.h"

namespace posix_imaging {
namespace {

bool StartsWith(const BYTE* head, size_t length, const char* magic, size_t magicLength) {
  return length >= magicLength && memcmp(head, magic, magicLength) == 0;
}

uint32_t LittleEndian32(const BYTE* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// "BM" alone begins plenty of text; the size of one of the known DIB headers follows the
// 14-byte file header of every bitmap.
bool IsBitmapFile(const BYTE* head, size_t length) {
  if (length < 18 || !StartsWith(head, length, "BM", 2)) return false;
  switch (LittleEndian32(head + 14)) {
    case 12:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      return true;
    default:
      return false;
  }
}

// Reserved 0, type 1 (an icon, not a cursor), at least one image.
bool IsIconFile(const BYTE* head, size_t length) {
  return length >= 6 && StartsWith(head, length, "\0\0\1\0", 4) && (head[4] != 0 || head[5] != 0);
}

}  // namespace

const char* ImageLoaderForSignature(const BYTE* head, size_t length) {
  if (StartsWith(head, length, "\xFF\xD8\xFF", 3)) return "jpeg";
  if (StartsWith(head, length, "\x89PNG\r\n\x1A\n", 8)) return "png";
  if (StartsWith(head, length, "GIF87a", 6) || StartsWith(head, length, "GIF89a", 6)) return "gif";
  if (StartsWith(head, length, "II*\0", 4) || StartsWith(head, length, "MM\0*", 4)) return "tiff";
  if (length >= 12 && StartsWith(head, length, "RIFF", 4) && memcmp(head + 8, "WEBP", 4) == 0) {
    return "webp";
  }
  if (IsBitmapFile(head, length)) return "bmp";
  if (IsIconFile(head, length)) return "ico";
  return nullptr;
}

}  // namespace posix_imaging
