// The thumbnail of an icon: of the images that its directory lists, the one that the shell
// takes for the requested size, decoded. GdkPixbuf's icon loader picks an image of its own
// and passes over PNG-compressed images, which current tools write for the large sizes, so
// the image is chosen here and handed to a loader alone: a PNG image to the PNG loader, a
// BMP image to the icon loader as an icon of that one image.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>

#include "image_decoding.h"
#include "imaging_internal.h"

namespace posix_imaging {
namespace {

constexpr size_t kIconHeaderBytes = 6;
constexpr size_t kDirectoryEntryBytes = 16;

// The bit counts of BMP images that GdkPixbuf's icon loader decodes without compression.
bool IsBmpBitCount(unsigned bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

const BYTE kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// One entry of the directory, as the file states it; nothing in it is trusted.
struct IconEntry {
  // The larger of width and height; a stored 0 stands for 256.
  unsigned side;
  // As the directory gives it, or, where that is 0 and a tie needed it, the image's own.
  unsigned bitsPerPixel;
  bool headerRead;
  uint32_t size;
  uint32_t offset;
};

IconEntry ReadEntry(const BYTE* p) {
  const unsigned width = p[0] != 0 ? p[0] : 256;
  const unsigned height = p[1] != 0 ? p[1] : 256;
  return {width > height ? width : height, LittleEndian16(p + 6), false, LittleEndian32(p + 8),
          LittleEndian32(p + 12)};
}

// How `candidate` serves a thumbnail of `edge` against `best` by size: positive when
// better, negative when worse, 0 for one size. The smallest image at least as large as the
// edge serves best, else the largest.
int CompareSides(const IconEntry& candidate, const IconEntry& best, unsigned edge) {
  const bool candidateCovers = candidate.side >= edge;
  const bool bestCovers = best.side >= edge;
  if (candidateCovers != bestCovers) return candidateCovers ? 1 : -1;
  if (candidate.side == best.side) return 0;
  return (candidateCovers ? candidate.side < best.side : candidate.side > best.side) ? 1 : -1;
}

// Many writers leave the directory's bit depth 0. The image's own header then gives it: a
// BMP image's bit count, a PNG image's bit depth times its channels. A header that is not
// in the file leaves the depth 0, so that any image of known depth is taken before it.
// One small read per image at most, and only for images tied by size.
void ReadDepthFromImage(int fd, off_t fileSize, IconEntry* entry) {
  if (entry->bitsPerPixel != 0 || entry->headerRead) return;
  entry->headerRead = true;
  if (entry->offset >= static_cast<uint64_t>(fileSize)) return;
  // A PNG's colour type is its 26th byte; a BMP's bit count ends at its 16th.
  BYTE head[26];
  const ssize_t count = ReadAt(fd, head, sizeof head, entry->offset);
  if (count < 16) return;
  if (memcmp(head, kPngSignature, sizeof kPngSignature) != 0) {
    const unsigned bits = LittleEndian16(head + 14);
    if (IsBmpBitCount(bits)) entry->bitsPerPixel = bits;
    return;
  }
  if (count != sizeof head || memcmp(head + 12, "IHDR", 4) != 0) return;
  // Channels by colour type: grey, -, RGB, palette, grey and alpha, -, RGBA.
  static const BYTE kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (head[25] < sizeof kChannels) entry->bitsPerPixel = unsigned{head[24]} * kChannels[head[25]];
}

// Hands bytes `from` to `to` of the image at `offset` to `loader`. Like any image file cut
// short, an image that the file ends inside decodes as far as it goes.
HRESULT CopyImageBytes(int fd, uint32_t offset, uint32_t from, uint32_t to, BYTE* buffer,
                       ScaledLoader* loader) {
  for (uint32_t done = from; done < to;) {
    const uint32_t left = to - done;
    const ssize_t count = ReadAt(fd, buffer, left < kReadChunkBytes ? left : kReadChunkBytes,
                                 static_cast<off_t>(offset) + done);
    if (count < 0) return FailureFromErrno(errno);
    // The file has become shorter since it was measured.
    if (count == 0) break;
    if (!loader->Write(buffer, static_cast<size_t>(count))) return WTS_E_FAILEDEXTRACTION;
    done += static_cast<uint32_t>(count);
  }
  return S_OK;
}

constexpr size_t kInfoHeaderBytes = 40;
constexpr uint32_t kMostPaletteEntries = 256;

// Hands the BMP image of `entry` (`imageBytes` of it in the file) to `loader` as an icon of
// that one image. GdkPixbuf's icon loader takes a pixel's colour from its own buffer at the
// pixel's index, whatever the palette holds, and assumes an information header of 40 bytes.
// So the image goes on with a 40-byte header and a palette of every index its bits can
// name: the entries it declares, then black; the pixels and the mask follow as they are.
// A header or declared palette that does not fit in the image's bytes has no thumbnail.
HRESULT WriteBmpImage(int fd, const BYTE* iconHeader, const BYTE* directoryEntry,
                      const IconEntry& entry, uint32_t imageBytes, BYTE* buffer,
                      ScaledLoader* loader) {
  BYTE start[kIconHeaderBytes + kDirectoryEntryBytes + kInfoHeaderBytes + 4 * kMostPaletteEntries] =
      {};
  BYTE* info = start + kIconHeaderBytes + kDirectoryEntryBytes;
  BYTE* palette = info + kInfoHeaderBytes;
  if (imageBytes < kInfoHeaderBytes) return WTS_E_FAILEDEXTRACTION;
  ssize_t count = ReadAt(fd, info, kInfoHeaderBytes, entry.offset);
  if (count < 0) return FailureFromErrno(errno);
  if (count != kInfoHeaderBytes) return WTS_E_FAILEDEXTRACTION;
  const uint32_t headerBytes = LittleEndian32(info);
  const unsigned bits = LittleEndian16(info + 14);
  if (!IsBmpBitCount(bits)) return WTS_E_FAILEDEXTRACTION;
  const uint32_t indexable = bits <= 8 ? uint32_t{1} << bits : 0;
  // A colour count of 0 stands for every index; beyond a palette image's bits, and with
  // more bits a pixel, the table merely comes before the pixels.
  const uint32_t colours = LittleEndian32(info + 32);
  const uint32_t declared = colours == 0 ? indexable : colours;
  const uint64_t pixelsAt = uint64_t{headerBytes} + 4 * uint64_t{declared};
  if (headerBytes < kInfoHeaderBytes || pixelsAt > imageBytes) return WTS_E_FAILEDEXTRACTION;
  const uint32_t defined = declared < indexable ? declared : indexable;
  count = ReadAt(fd, palette, 4 * size_t{defined}, static_cast<off_t>(entry.offset) + headerBytes);
  if (count < 0) return FailureFromErrno(errno);
  if (static_cast<size_t>(count) != 4 * size_t{defined}) return WTS_E_FAILEDEXTRACTION;

  PutLittleEndian32(info, kInfoHeaderBytes);
  PutLittleEndian32(info + 32, indexable);
  // An icon of this one image: the header with a count of 1, the image's own entry with
  // the size that will follow and the offset just after the directory.
  memcpy(start, iconHeader, 4);
  start[4] = 1;
  BYTE* single = start + kIconHeaderBytes;
  memcpy(single, directoryEntry, 8);
  const size_t headBytes = kInfoHeaderBytes + 4 * size_t{indexable};
  PutLittleEndian32(single + 8, static_cast<uint32_t>(headBytes + (imageBytes - pixelsAt)));
  PutLittleEndian32(single + 12, kIconHeaderBytes + kDirectoryEntryBytes);
  if (!loader->Write(start, kIconHeaderBytes + kDirectoryEntryBytes + headBytes)) {
    return WTS_E_FAILEDEXTRACTION;
  }
  return CopyImageBytes(fd, entry.offset, static_cast<uint32_t>(pixelsAt), imageBytes, buffer,
                        loader);
}

}  // namespace

HRESULT DecodeIcon(int fd, off_t fileSize, LONG decodeEdge, BYTE* buffer, DecodedImage* image) {
  BYTE header[kIconHeaderBytes];
  ssize_t count = ReadAt(fd, header, sizeof header, 0);
  if (count < 0) return FailureFromErrno(errno);
  if (count != sizeof header) return WTS_E_FAILEDEXTRACTION;
  const size_t entries = LittleEndian16(header + 4);
  if (entries == 0) return WTS_E_FAILEDEXTRACTION;
  // At most 65,535 entries of 16 bytes: the whole directory is read at once, and must be
  // in the file.
  const size_t directoryBytes = entries * kDirectoryEntryBytes;
  if (static_cast<uint64_t>(fileSize) < kIconHeaderBytes + directoryBytes) {
    return WTS_E_FAILEDEXTRACTION;
  }
  std::unique_ptr<BYTE[]> directory(new (std::nothrow) BYTE[directoryBytes]);
  if (directory == nullptr) return E_OUTOFMEMORY;
  count = ReadAt(fd, directory.get(), directoryBytes, kIconHeaderBytes);
  if (count < 0) return FailureFromErrno(errno);
  if (static_cast<size_t>(count) != directoryBytes) return WTS_E_FAILEDEXTRACTION;

  const auto edge = static_cast<unsigned>(decodeEdge);
  size_t chosenIndex = 0;
  IconEntry chosen = ReadEntry(directory.get());
  for (size_t i = 1; i < entries; ++i) {
    IconEntry entry = ReadEntry(directory.get() + i * kDirectoryEntryBytes);
    const int bySide = CompareSides(entry, chosen, edge);
    if (bySide < 0) continue;
    // Of two of one size, the one with more colours, else the one listed first.
    if (bySide == 0) {
      ReadDepthFromImage(fd, fileSize, &chosen);
      ReadDepthFromImage(fd, fileSize, &entry);
      if (entry.bitsPerPixel <= chosen.bitsPerPixel) continue;
    }
    chosen = entry;
    chosenIndex = i;
  }

  // The image's bytes are those the entry names that lie in the file.
  if (chosen.size == 0 || chosen.offset >= static_cast<uint64_t>(fileSize)) {
    return WTS_E_FAILEDEXTRACTION;
  }
  const uint64_t available = static_cast<uint64_t>(fileSize) - chosen.offset;
  const uint32_t imageBytes =
      available < chosen.size ? static_cast<uint32_t>(available) : chosen.size;

  BYTE start[sizeof kPngSignature];
  count = ReadAt(fd, start, sizeof start, chosen.offset);
  if (count < 0) return FailureFromErrno(errno);
  const bool isPng = count == sizeof start && memcmp(start, kPngSignature, sizeof start) == 0;
  ScaledLoader loader(isPng ? "png" : "ico", decodeEdge);
  const HRESULT result =
      isPng ? CopyImageBytes(fd, chosen.offset, 0, imageBytes, buffer, &loader)
            : WriteBmpImage(fd, header, directory.get() + chosenIndex * kDirectoryEntryBytes,
                            chosen, imageBytes, buffer, &loader);
  if (FAILED(result)) return result;
  return loader.Finish(image);
}

}  // namespace posix_imaging
