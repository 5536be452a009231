// How GdkPixbuf's TIFF loader hands back the colours of a TIFF with alpha. It reads every TIFF
// through libtiff's RGBA interface, which multiplies unassociated alpha into the colours of
// RGB images and gives associated alpha as stored, also multiplied in; only 8-bit grey
// interleaved with unassociated alpha comes through as stored, not multiplied. The loader
// passes all of it on as a pixbuf, whose colours are taken everywhere else to be unmultiplied.
#include <sys/stat.h>
#include <tiffio.h>

#include "image_decoding.h"

namespace posix_imaging {
namespace {

// libtiff reads the file through these, at an offset of its own, so that the descriptor's
// offset, from which the loader is fed, stays where it is.
struct TiffSource {
  int fd;
  toff_t offset;
  toff_t size;
};

tmsize_t ReadTiff(thandle_t handle, void* buffer, tmsize_t length) {
  auto* source = static_cast<TiffSource*>(handle);
  if (length < 0) return -1;
  const ssize_t count = ReadAt(source->fd, static_cast<BYTE*>(buffer), static_cast<size_t>(length),
                               static_cast<off_t>(source->offset));
  if (count > 0) source->offset += static_cast<toff_t>(count);
  return count;
}

tmsize_t WriteNothing(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekTiff(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  if (whence == SEEK_CUR) offset += source->offset;
  if (whence == SEEK_END) offset += source->size;
  source->offset = offset;
  return offset;
}

int CloseNothing(thandle_t) { return 0; }

toff_t TiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }

int MapNothing(thandle_t, void**, toff_t*) { return 0; }

void UnmapNothing(thandle_t, void*, toff_t) {}

}  // namespace

bool TiffColoursComeMultipliedByAlpha(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  TiffSource source = {fd, 0, static_cast<toff_t>(info.st_size)};
  // Its messages go nowhere: a shell call never writes to the program's console.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  // No mapping, and the strip tables left unread: only the first directory's fields count.
  TIFF* tiff = TIFFClientOpen("", "rmD", &source, ReadTiff, WriteNothing, SeekTiff, CloseNothing,
                              TiffSize, MapNothing, UnmapNothing);
  if (tiff == nullptr) return false;
  uint16_t samples = 0, bits = 0, planes = 0, photometric = 0, extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planes);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  const bool hasPhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  // As libtiff decides: the first extra sample is alpha unless it is said to be something
  // else; one of unspecified meaning is associated alpha beside three colours, as is a fourth
  // sample of RGB that the file does not describe.
  uint16_t alpha = 0;
  if (extraCount > 0 && extra != nullptr) {
    alpha = extra[0] == EXTRASAMPLE_UNSPECIFIED && samples > 3 ? EXTRASAMPLE_ASSOCALPHA : extra[0];
  } else if (samples == 4 && hasPhotometric && photometric == PHOTOMETRIC_RGB) {
    alpha = EXTRASAMPLE_ASSOCALPHA;
  }
  // `extra` points into what this frees.
  TIFFClose(tiff);
  if (alpha == EXTRASAMPLE_ASSOCALPHA) return true;
  if (alpha != EXTRASAMPLE_UNASSALPHA) return false;
  const bool grey = hasPhotometric && (photometric == PHOTOMETRIC_MINISBLACK ||
                                       photometric == PHOTOMETRIC_MINISWHITE);
  return !(grey && planes == PLANARCONFIG_CONTIG && bits == 8 && samples == 2);
}

}  // namespace posix_imaging
