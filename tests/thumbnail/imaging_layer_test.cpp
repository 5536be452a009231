// The POSIX imaging layer against the contracts its caller relies on: the sizing rule, the
// allow-list, COM's results, the shell item's bitmap, the encoder's order of calls and its
// writing without a cache.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gdi_bitmap.h"
#include "thumbnail_decoder.h"
#include "win32.h"
#include "win32_imaging.h"

namespace {

using posix_imaging::CreateBitmapHandle;
using posix_imaging::FitThumbnail;
using posix_imaging::ImageLoaderForSignature;

// Widens each char to one wchar_t with no UTF-8 decoding; the paths built here come from the ASCII
// mkdtemp pattern and ASCII file names, so that is enough.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Makes a unique directory on construction and removes it with everything inside on destruction,
// so files from a test vanish even when an assertion returns early.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/imaging-layer-test-XXXXXX";
    // mkdtemp fills in the six X's inside the local buffer; the result is copied into path_ before
    // the buffer goes out of scope.
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  // Path("") gives the folder with a trailing slash, which the shell-item test opens as the folder
  // itself.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // Only the top level is listed, in the iterator's order; the one caller compares against a
    // single name, so the order never matters.
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

 private:
  std::string path_;
};

// A bitmap handle of `width` x `height` whose pixel i holds the bytes i*4 .. i*4+3 (mod 256),
// or random bytes, which no compressor shrinks.
HBITMAP MakeBitmap(LONG width, LONG height, bool random) {
  // Computed in size_t so that large bitmaps such as 1024 x 1024 (4 MiB) cannot overflow the int
  // product.
  const size_t size = static_cast<size_t>(width) * height * 4;
  auto* bits = static_cast<BYTE*>(malloc(size));
  // A fixed seed makes the "random" bitmap the same on every run; the state advances even when
  // `random` is false, which does not affect the bytes then.
  unsigned state = 7;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // In the counting pattern byte i is i mod 256, so pixel (x, y) starts at (y * width + x) * 4
    // mod 256; for a 5-wide bitmap pixel (1, 1) is pixel 6 and starts with 24.
    bits[i] = random ? static_cast<BYTE>(state >> 16) : static_cast<BYTE>(i);
  }
  return CreateBitmapHandle(width, height, bits);
}

// Each test runs inside the multithreaded apartment, as stillgrab does.
class ComTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Returns null with a non-fatal failure when creation fails; the caller owns one reference and
  // must Release it.
  IWICImagingFactory* Factory() {
    IWICImagingFactory* factory = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IWICImagingFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    return factory;
  }

  // A bitmap of the imaging component made from a new bitmap handle, which is deleted again.
  IWICBitmap* Wrapped(IWICImagingFactory* factory, LONG width, LONG height, bool random) {
    HBITMAP bitmap = MakeBitmap(width, height, random);
    IWICBitmap* wrapped = nullptr;
    EXPECT_EQ(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &wrapped),
              S_OK);
    // The handle is deleted straight away; from here on the tests read pixels only through
    // `wrapped`.
    DeleteObject(bitmap);
    return wrapped;
  }
};

// Scale is min(boxWidth / width, boxHeight / height), capped at 1. For example 6000 x 4000 in 256
// gives 4000 * 256 / 6000 = 170.67, so 171; 300 x 200 in 100 x 50 gives min(0.33, 0.25) = 0.25, so
// 75 x 50.
TEST(FitThumbnailTest, LongSideTakesTheEdgeAndShortSideRoundsHalfUp) {
  struct Case {
    LONG width, height, boxWidth, boxHeight, expectedWidth, expectedHeight;
  };
  const Case cases[] = {
      {6000, 4000, 256, 256, 256, 171},  // 170.67
      {4000, 6000, 256, 256, 171, 256},
      {6000, 4000, 2560, 2560, 2560, 1707},  // 1706.67
      {100, 50, 256, 256, 100, 50},          // never enlarged
      {256, 256, 256, 256, 256, 256},
      {257, 10, 256, 256, 256, 10},  // 9.96
      {8000, 200, 64, 64, 64, 2},    // 1.6
      {128, 3, 64, 64, 64, 2},       // 1.5: the half rounds up
      {384, 1, 64, 64, 64, 1},       // 0.17, but at least 1
      {1000, 999, 64, 64, 64, 64},   // 63.94
      {300, 200, 100, 50, 75, 50},   // the height meets the box first
      {400, 100, 100, 50, 100, 25},  // the width meets the box first
      {65535, 65535, 2560, 2560, 2560, 2560},
  };
  for (const Case& c : cases) {
    const auto fitted = FitThumbnail(c.width, c.height, c.boxWidth, c.boxHeight);
    EXPECT_EQ(fitted.width, c.expectedWidth) << c.width << "x" << c.height << " in " << c.boxWidth;
    EXPECT_EQ(fitted.height, c.expectedHeight)
        << c.width << "x" << c.height << " in " << c.boxWidth;
  }
}

// Each case is a file head and the loader name expected for it, or null when the head must be
// refused.
TEST(ImageSignatureTest, OnlyTheAllowListedFormatsHaveALoader) {
  struct Case {
    std::string head;
    const char* loader;
  };
  // "BM" plus twelve zero bytes puts the four bytes appended after it at offset 14.
  const std::string bmpHeader = std::string("BM") + std::string(12, '\0');
  // Heads written as plain C strings end at their first zero byte: the JFIF head is four bytes,
  // its refused partner two, and the PNG head is exactly the eight signature bytes against seven
  // for the cut-short one. Heads that need inner zero bytes pass an explicit length.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF", "jpeg"},
      {"\xFF\xD8\x00\x00", nullptr},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR", "png"},
      {"\x89PNG\r\n\x1A", nullptr},  // cut short
      {"GIF87a\x10\x00", "gif"},
      {"GIF89a\x10\x00", "gif"},
      {"GIF88a\x10\x00", nullptr},
      {std::string("II*\0\x08\0\0\0", 8), "tiff"},
      {std::string("MM\0*\0\0\0\x08", 8), "tiff"},
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "webp"},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), nullptr},
      {bmpHeader + std::string("\x28\0\0\0", 4), "bmp"},
      {bmpHeader + std::string("\x7C\0\0\0", 4), "bmp"},
      {"BMW owners' club: minutes of the meeting", nullptr},
      {std::string("\0\0\1\0\1\0\x10\x10", 8), "ico"},
      {std::string("\0\0\2\0\1\0\x10\x10", 8), nullptr},  // a cursor
      {std::string("\0\0\1\0\0\0\x10\x10", 8), nullptr},  // no images
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr},
      {"<?xml version=\"1.0\"?><svg/>", nullptr},
      {"%PDF-1.7\n", nullptr},
      {"PK\x03\x04", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // For the empty head, data() is still a valid pointer and the size is 0.
    const char* loader =
        ImageLoaderForSignature(reinterpret_cast<const BYTE*>(c.head.data()), c.head.size());
    // EXPECT_STREQ counts two null pointers as equal, so the refused cases pass only when the
    // loader is null.
    EXPECT_STREQ(loader, c.loader) << "head: " << c.head;
  }
}

TEST(ComRuntimeTest, NothingIsCreatedOutsideAnApartment) {
  // A non-null sentinel, so the check below proves that the failed call clears the out pointer.
  void* object = &object;
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWICImagingFactory, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  object = &object;
  EXPECT_EQ(SHCreateItemFromParsingName(L"/", nullptr, IID_IShellItemImageFactory, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
}

TEST(ComRuntimeTest, ApartmentIsEnteredOnceAndKeepsItsKind) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // Had the refused apartment-threaded call counted as an entry, two CoUninitialize calls would
  // leave COM running and the creation below would succeed.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWICImagingFactory, &object),
            CO_E_NOTINITIALIZED);
}

TEST_F(ComTest, OnlyTheImagingFactoryClassIsKnown) {
  // An arbitrary class id that the runtime does not register.
  const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const CLSID* clsid;
    DWORD context;
    bool aggregate;
    const IID* iid;
    HRESULT expected;
  };
  // Both an unknown class and a context other than CLSCTX_INPROC_SERVER are reported as
  // unregistered. Aggregation is refused, and so is an interface the factory does not implement.
  const Case cases[] = {
      {&other, CLSCTX_INPROC_SERVER, false, &IID_IWICImagingFactory, REGDB_E_CLASSNOTREG},
      {&CLSID_WICImagingFactory, 0x4, false, &IID_IWICImagingFactory, REGDB_E_CLASSNOTREG},
      {&CLSID_WICImagingFactory, CLSCTX_INPROC_SERVER, true, &IID_IWICImagingFactory,
       CLASS_E_NOAGGREGATION},
      {&CLSID_WICImagingFactory, CLSCTX_INPROC_SERVER, false, &IID_IShellItemImageFactory,
       E_NOINTERFACE},
  };
  IWICImagingFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  for (const Case& c : cases) {
    void* object = &object;
    EXPECT_EQ(
        CoCreateInstance(*c.clsid, c.aggregate ? factory : nullptr, c.context, *c.iid, &object),
        c.expected);
    EXPECT_EQ(object, nullptr);
  }
  factory->Release();
}

TEST_F(ComTest, ReferencesAreCounted) {
  IWICImagingFactory* factory = Factory();
  ASSERT_NE(factory, nullptr);
  // Factory() holds the first reference, so AddRef reports 2.
  EXPECT_EQ(factory->AddRef(), 2u);
  IUnknown* unknown = nullptr;
  // QueryInterface returns the same pointer and adds a reference, bringing the count to 3, so the
  // Release through `unknown` reports 2.
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(factory));
  EXPECT_EQ(unknown->Release(), 2u);
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ComTest, ShellItemsExistOrFailWithTheFileError) {
  TempFolder folder;
  std::ofstream(folder.Path("present.txt")) << "text";
  struct Case {
    std::string path;
    HRESULT expected;
  };
  // A missing file in an existing folder gives the file error; a missing parent folder gives the
  // path error.
  const Case cases[] = {
      {folder.Path("present.txt"), S_OK},
      {folder.Path(""), S_OK},  // a folder is an item too
      {folder.Path("absent.png"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {folder.Path("absent/inner.png"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    IShellItemImageFactory* item = nullptr;
    EXPECT_EQ(SHCreateItemFromParsingName(Wide(c.path).c_str(), nullptr, IID_IShellItemImageFactory,
                                          reinterpret_cast<void**>(&item)),
              c.expected)
        << c.path;
    // `item` stays null when creation failed, and then there is nothing to ask for an image.
    if (item == nullptr) continue;
    // Folders and text have no thumbnail; the item hands out no bitmap for them.
    HBITMAP bitmap = reinterpret_cast<HBITMAP>(&item);
    // `bitmap` was primed with a non-null value, so the check below proves that the failed call
    // clears it.
    EXPECT_EQ(item->GetImage({64, 64}, SIIGBF_BIGGERSIZEOK | SIIGBF_THUMBNAILONLY, &bitmap),
              WTS_E_FAILEDEXTRACTION);
    EXPECT_EQ(bitmap, nullptr);
    item->Release();
  }
}

// The thumbnail of an image file as the caller receives it: the bitmap wrapped by the
// imaging factory, read back with CopyPixels. Empty when a step fails.
std::vector<BYTE> ThumbnailPixels(IWICImagingFactory* factory, const std::string& path, SIZE box,
                                  UINT* width, UINT* height) {
  IShellItemImageFactory* item = nullptr;
  if (FAILED(SHCreateItemFromParsingName(Wide(path).c_str(), nullptr, IID_IShellItemImageFactory,
                                         reinterpret_cast<void**>(&item)))) {
    return {};
  }
  HBITMAP bitmap = nullptr;
  // These are the flags the caller passes: a larger image is acceptable, but only a real
  // thumbnail, never an icon.
  const HRESULT got = item->GetImage(box, SIIGBF_BIGGERSIZEOK | SIIGBF_THUMBNAILONLY, &bitmap);
  // Released before `got` is checked, so both paths free the item.
  item->Release();
  if (FAILED(got)) return {};
  IWICBitmap* wrapped = nullptr;
  const HRESULT created =
      factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &wrapped);
  // The wrapped bitmap holds its own pixels once made.
  EXPECT_TRUE(DeleteObject(bitmap));
  if (FAILED(created)) return {};
  std::vector<BYTE> pixels;
  // width and height are written only when GetSize succeeds; callers start them at 0, so a failed
  // step shows up in their size assertions.
  if (SUCCEEDED(wrapped->GetSize(width, height))) {
    // Four bytes per pixel with rows packed, so the stride is width * 4 and the buffer holds every
    // row in full.
    pixels.resize(static_cast<size_t>(*width) * *height * 4);
    if (FAILED(wrapped->CopyPixels(nullptr, *width * 4, static_cast<UINT>(pixels.size()),
                                   pixels.data()))) {
      pixels.clear();
    }
  }
  wrapped->Release();
  return pixels;
}

bool SavePixbuf(int width, int height, bool alpha, const std::vector<guint8>& rgba,
                const char* type, const std::string& path) {
  // The input always holds four bytes per pixel; each pixel copies its first `channels` bytes, so
  // without alpha the fourth byte is dropped.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    // Rows are addressed through the pixbuf's rowstride, which can be larger than width *
    // channels.
    guint8* row = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
    for (int x = 0; x < width; ++x) {
      memcpy(row + x * channels, &rgba[(static_cast<size_t>(y) * width + x) * 4], channels);
    }
  }
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

TEST_F(ComTest, ThumbnailIsPremultipliedBgra) {
  TempFolder folder;
  const std::string path = folder.Path("two.png");
  // Pixel 0 is RGBA (200, 100, 50, 128), half transparent; pixel 1 is (10, 20, 30, 255), opaque.
  ASSERT_TRUE(SavePixbuf(2, 1, true, {200, 100, 50, 128, 10, 20, 30, 255}, "png", path));
  IWICImagingFactory* factory = Factory();
  UINT width = 0;
  UINT height = 0;
  // The 2 x 1 image fits the 64 x 64 box and is never enlarged, so its size comes back unchanged.
  const std::vector<BYTE> pixels = ThumbnailPixels(factory, path, {64, 64}, &width, &height);
  factory->Release();
  ASSERT_EQ(width, 2u);
  ASSERT_EQ(height, 1u);
  // 50 * 128 / 255 = 25.1, 100 * 128 / 255 = 50.2, 200 * 128 / 255 = 100.4.
  EXPECT_EQ(pixels, (std::vector<BYTE>{25, 50, 100, 128, 30, 20, 10, 255}));
}

TEST_F(ComTest, TurnedImageFitsABoxThatIsNotSquareUpright) {
  // Stored 80 x 160, red on the top half, with an orientation tag that turns it a quarter
  // clockwise: upright it is 160 x 80 with red on the right.
  TempFolder folder;
  std::vector<guint8> rgba;
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 80; ++x) {
      const guint8 red[] = {255, 0, 0, 255};
      const guint8 blue[] = {0, 0, 255, 255};
      rgba.insert(rgba.end(), y < 80 ? red : blue, (y < 80 ? red : blue) + 4);
    }
  }
  const std::string stored = folder.Path("stored.jpg");
  // Saved without alpha, so only the RGB bytes of each pixel reach the JPEG.
  ASSERT_TRUE(SavePixbuf(80, 160, false, rgba, "jpeg", stored));
  std::ifstream in(stored, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Given an explicit length of 32 because the bytes contain zeros.
  const std::string exif(
      "Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  // The segment length counts its own two bytes: 32 + 2 = 34, which fits in the low byte after the
  // zero high byte.
  const std::string app1 = std::string("\xFF\xE1\0", 3) + static_cast<char>(exif.size() + 2) + exif;
  const std::string turned = folder.Path("turned.jpg");
  // The segment goes right after the two-byte start-of-image marker, ahead of the rest of the
  // stream.
  std::ofstream(turned, std::ios::binary) << jpeg.substr(0, 2) << app1 << jpeg.substr(2);

  IWICImagingFactory* factory = Factory();
  UINT width = 0;
  UINT height = 0;
  // Upright 160 x 80 in a 100 x 50 box scales by min(0.625, 0.625), giving 100 x 50. Left as
  // stored, 80 x 160 would scale by min(1.25, 0.3125) to 25 x 50, so the size proves the turn was
  // applied before fitting.
  const std::vector<BYTE> pixels = ThumbnailPixels(factory, turned, {100, 50}, &width, &height);
  factory->Release();
  ASSERT_EQ(width, 100u);
  ASSERT_EQ(height, 50u);
  // Pixels are BGRA, so byte 0 is blue and byte 2 is red; the threshold of 200 leaves room for
  // JPEG loss.
  const BYTE* leftMiddle = &pixels[(25 * 100 + 10) * 4];
  const BYTE* rightMiddle = &pixels[(25 * 100 + 90) * 4];
  EXPECT_GT(leftMiddle[0], 200) << "blue on the left";
  EXPECT_GT(rightMiddle[2], 200) << "red on the right";
}

TEST_F(ComTest, DeletedBitmapsAreRefusedNotFreedTwice) {
  HBITMAP bitmap = MakeBitmap(4, 4, false);
  EXPECT_TRUE(DeleteObject(bitmap));
  // The second delete fails rather than freeing the handle again.
  EXPECT_FALSE(DeleteObject(bitmap));
  IWICImagingFactory* factory = Factory();
  IWICBitmap* wrapped = nullptr;
  EXPECT_EQ(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &wrapped),
            E_INVALIDARG);
  EXPECT_EQ(wrapped, nullptr);
  factory->Release();
}

TEST_F(ComTest, CopyPixelsStaysInsideTheBitmapAndTheBuffer) {
  IWICImagingFactory* factory = Factory();
  // A 5 x 3 bitmap in the counting pattern of MakeBitmap.
  IWICBitmap* wrapped = Wrapped(factory, 5, 3, false);
  ASSERT_NE(wrapped, nullptr);
  struct Case {
    WICRect rect;
    UINT stride;
    UINT bufferSize;
    HRESULT expected;
  };
  // Rects are X, Y, Width, Height. With a stride of 12 the last row needs only 2 * 4 = 8 bytes, so
  // 12 + 8 = 20 is enough. The rejections are X + Width = 6 > 5, Y + Height = 4 > 3, a negative X,
  // a stride of 7 below the 8 bytes a row needs, and 15 bytes below 8 + 8 = 16.
  const Case cases[] = {
      {{1, 1, 2, 2}, 8, 16, S_OK},
      {{1, 1, 2, 2}, 12, 20, S_OK},  // the last row needs no whole stride
      {{4, 0, 2, 1}, 8, 8, E_INVALIDARG},
      {{0, 2, 1, 2}, 4, 8, E_INVALIDARG},
      {{-1, 0, 1, 1}, 4, 4, E_INVALIDARG},
      {{0, 0, 2, 1}, 7, 8, E_INVALIDARG},
      {{0, 0, 2, 2}, 8, 15, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // The 0xEE filler shows which bytes the copy actually wrote.
    std::vector<BYTE> buffer(c.bufferSize, 0xEE);
    EXPECT_EQ(wrapped->CopyPixels(&c.rect, c.stride, c.bufferSize, buffer.data()), c.expected)
        << c.rect.X << "," << c.rect.Y << " " << c.rect.Width << "x" << c.rect.Height;
    if (c.expected == S_OK) {
      // Pixel (1, 1) of a 5-pixel-wide bitmap starts at byte 24.
      EXPECT_EQ(buffer[0], 24);
      // Row 1 of the copy starts at pixel (1, 2), which is pixel 11, so 44.
      EXPECT_EQ(buffer[c.stride], 44);
    }
  }
  wrapped->Release();
  factory->Release();
}

// An encoder bound to a new file in `folder`, its frame initialised.
struct EncoderSetup {
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;

  // Order matters: the stream is bound to its file before the encoder takes it, and the frame is
  // created and initialised, with no property bag, before use. A failed step is recorded but setup
  // goes on.
  EncoderSetup(IWICImagingFactory* factory, const std::string& path) {
    EXPECT_EQ(factory->CreateStream(&stream), S_OK);
    EXPECT_EQ(stream->InitializeFromFilename(Wide(path).c_str(), GENERIC_WRITE), S_OK);
    EXPECT_EQ(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder), S_OK);
    EXPECT_EQ(encoder->Initialize(stream, WICBitmapEncoderNoCache), S_OK);
    EXPECT_EQ(encoder->CreateNewFrame(&frame, nullptr), S_OK);
    EXPECT_EQ(frame->Initialize(nullptr), S_OK);
  }
  ~EncoderSetup() {
    // Each object made in the constructor is released once, frame first and stream last.
    frame->Release();
    encoder->Release();
    stream->Release();
  }
};

TEST_F(ComTest, StreamOpensOnlyForWritingAndOnce) {
  TempFolder folder;
  IWICImagingFactory* factory = Factory();
  IWICStream* stream = nullptr;
  ASSERT_EQ(factory->CreateStream(&stream), S_OK);
  ULONG written = 1;
  // Writing before the stream has a file fails and reports 0 bytes written.
  EXPECT_EQ(stream->Write("x", 1, &written), WINCODEC_ERR_NOTINITIALIZED);
  EXPECT_EQ(written, 0u);
  // A read-only open and an open under a missing folder both fail without binding the stream, so a
  // later valid open still succeeds; once bound, a second open is refused.
  EXPECT_EQ(stream->InitializeFromFilename(Wide(folder.Path("a.png")).c_str(), GENERIC_READ),
            E_INVALIDARG);
  EXPECT_EQ(stream->InitializeFromFilename(Wide(folder.Path("no/a.png")).c_str(), GENERIC_WRITE),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(stream->InitializeFromFilename(Wide(folder.Path("a.png")).c_str(), GENERIC_WRITE),
            S_OK);
  EXPECT_EQ(stream->InitializeFromFilename(Wide(folder.Path("b.png")).c_str(), GENERIC_WRITE),
            WINCODEC_ERR_WRONGSTATE);
  stream->Release();
  IWICBitmapEncoder* encoder = nullptr;
  // A pixel-format GUID is not a container format, so no encoder is found and the out pointer
  // stays null.
  EXPECT_EQ(factory->CreateEncoder(GUID_WICPixelFormat32bppBGRA, nullptr, &encoder),
            WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_EQ(encoder, nullptr);
  factory->Release();
}

TEST_F(ComTest, FrameAndEncoderRefuseToCompleteAnIncompleteImage) {
  TempFolder folder;
  IWICImagingFactory* factory = Factory();
  IWICBitmap* source = Wrapped(factory, 8, 4, false);
  ASSERT_NE(source, nullptr);
  {
    EncoderSetup setup(factory, folder.Path("out.png"));
    // Rows are refused until SetSize fixes the frame's dimensions.
    EXPECT_EQ(setup.frame->WriteSource(source, nullptr), WINCODEC_ERR_WRONGSTATE) << "no size";
    EXPECT_EQ(setup.frame->SetSize(8, 4), S_OK);
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
    // The format is in-out: 32bppBGR is asked for and BGRA comes back.
    EXPECT_EQ(setup.frame->SetPixelFormat(&format), S_OK);
    EXPECT_EQ(format, GUID_WICPixelFormat32bppBGRA);
    WICRect narrow = {0, 0, 4, 2};
    // A source rect must span the full frame width of 8.
    EXPECT_EQ(setup.frame->WriteSource(source, &narrow), E_INVALIDARG);
    WICRect topHalf = {0, 0, 8, 2};
    EXPECT_EQ(setup.frame->WriteSource(source, &topHalf), S_OK);
    // Only 2 of 4 rows are written, so the frame cannot commit; the encoder waits for its frame,
    // and no second frame may start while this one is open.
    EXPECT_EQ(setup.frame->Commit(), WINCODEC_ERR_WRONGSTATE) << "rows missing";
    EXPECT_EQ(setup.encoder->Commit(), WINCODEC_ERR_WRONGSTATE) << "frame not committed";
    IWICBitmapFrameEncode* second = nullptr;
    EXPECT_EQ(setup.encoder->CreateNewFrame(&second, nullptr), WINCODEC_ERR_WRONGSTATE);
    // The whole 4-row source after 2 rows would exceed the frame's 4 rows.
    EXPECT_EQ(setup.frame->WriteSource(source, nullptr), E_INVALIDARG) << "too many rows";
    WICRect bottomHalf = {0, 2, 8, 2};
    EXPECT_EQ(setup.frame->WriteSource(source, &bottomHalf), S_OK);
    EXPECT_EQ(setup.frame->Commit(), S_OK);
    EXPECT_EQ(setup.encoder->Commit(), S_OK);
    // Committing the encoder a second time is refused.
    EXPECT_EQ(setup.encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
  }
  source->Release();
  factory->Release();
}

TEST_F(ComTest, RowsReachTheFileAsTheyAreEncoded) {
  TempFolder folder;
  IWICImagingFactory* factory = Factory();
  // Random pixels do not compress: half of the rows are some 2 MiB of PNG data.
  IWICBitmap* source = Wrapped(factory, 1024, 1024, true);
  ASSERT_NE(source, nullptr);
  const std::string path = folder.Path("out.png");
  {
    EncoderSetup setup(factory, path);
    EXPECT_EQ(setup.frame->SetSize(1024, 1024), S_OK);
    WICRect topHalf = {0, 0, 1024, 512};
    EXPECT_EQ(setup.frame->WriteSource(source, &topHalf), S_OK);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // More than 1 MiB on disk before Commit shows that rows are written as they are encoded, not
    // held back until the end.
    EXPECT_GT(info.st_size, 1 << 20) << "rows held back";
    // out.png being the only name in the folder shows that no temporary file is written alongside
    // it.
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.png"}) << "a temporary file";
    WICRect bottomHalf = {0, 512, 1024, 512};
    EXPECT_EQ(setup.frame->WriteSource(source, &bottomHalf), S_OK);
    EXPECT_EQ(setup.frame->Commit(), S_OK);
    EXPECT_EQ(setup.encoder->Commit(), S_OK);
  }
  source->Release();
  factory->Release();
}

}  // namespace
