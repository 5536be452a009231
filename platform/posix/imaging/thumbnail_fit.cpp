// The size of a thumbnail for a requested box.
#include <stdint.h>

#include "thumbnail_decoder.h"

namespace posix_imaging {
namespace {

// side * to / from, rounded half up, at least 1. All three are positive 32-bit values, so
// the products stay below 2^63.
LONG ScaleSide(LONG side, LONG to, LONG from) {
  const int64_t scaled = (2 * int64_t{side} * to + from) / (2 * int64_t{from});
  return scaled < 1 ? 1 : static_cast<LONG>(scaled);
}

}  // namespace

ThumbnailSize FitThumbnail(LONG width, LONG height, LONG boxWidth, LONG boxHeight) {
  if (width <= boxWidth && height <= boxHeight) return {width, height};
  // width / height >= boxWidth / boxHeight: the width meets the box first.
  if (int64_t{width} * boxHeight >= int64_t{height} * boxWidth) {
    return {boxWidth, ScaleSide(height, boxWidth, width)};
  }
  return {ScaleSide(width, boxHeight, height), boxHeight};
}

}  // namespace posix_imaging
