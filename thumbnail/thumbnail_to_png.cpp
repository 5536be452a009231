// stillgrab: asks the shell for the thumbnail of one file at the requested edge length and
// writes the bitmap it returns, at that bitmap's own size, as a PNG. It prints nothing; the
// exit code and the file at the output path are its only results.
#include "com_reference.h"
#include "win32.h"
#include "win32_imaging.h"

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitBadArguments = 2;
constexpr int kExitComNotStarted = 3;
constexpr int kExitFailed = 4;

constexpr int kMinEdgeLength = 64;
constexpr int kMaxEdgeLength = 2560;

// Gets the thumbnail and encodes it into the output file. True exactly when the encoder's
// final commit succeeds; the first failure ends the run. The seven references start out
// null; the thumbnail is declared first and the interfaces in creation order, so leaving
// releases the interfaces in the reverse order of their creation and then deletes the
// bitmap.
bool WriteThumbnailPng(const wchar_t* inputPath, int edgeLength, const wchar_t* outputPath) {
  BitmapReference thumbnail;
  ComReference<IShellItemImageFactory> imageFactory;
  ComReference<IWICImagingFactory> imagingFactory;
  ComReference<IWICBitmap> wrappedBitmap;
  ComReference<IWICStream> outputStream;
  ComReference<IWICBitmapEncoder> encoder;
  ComReference<IWICBitmapFrameEncode> frame;

  if (FAILED(SHCreateItemFromParsingName(inputPath, nullptr, IID_IShellItemImageFactory,
                                         imageFactory.ReceiveAny()))) {
    return false;
  }
  // A bitmap larger than asked is taken as it comes; an item with only an icon fails here.
  const SIZE requestedSize = {edgeLength, edgeLength};
  if (FAILED(imageFactory->GetImage(requestedSize,
                                    static_cast<SIIGBF>(SIIGBF_BIGGERSIZEOK | SIIGBF_THUMBNAILONLY),
                                    thumbnail.Receive()))) {
    return false;
  }
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, imagingFactory.ReceiveAny()))) {
    return false;
  }
  if (FAILED(imagingFactory->CreateBitmapFromHBITMAP(thumbnail.get(), nullptr, WICBitmapIgnoreAlpha,
                                                     wrappedBitmap.Receive()))) {
    return false;
  }
  if (FAILED(imagingFactory->CreateStream(outputStream.Receive()))) return false;
  if (FAILED(outputStream->InitializeFromFilename(outputPath, GENERIC_WRITE))) return false;
  if (FAILED(imagingFactory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Receive()))) {
    return false;
  }
  if (FAILED(encoder->Initialize(outputStream.get(), WICBitmapEncoderNoCache))) return false;
  if (FAILED(encoder->CreateNewFrame(frame.Receive(), nullptr))) return false;
  if (FAILED(frame->Initialize(nullptr))) return false;

  // The PNG takes the size of the bitmap the shell returned, which may differ from the
  // requested edge length on either side.
  UINT width = 0;
  UINT height = 0;
  if (FAILED(wrappedBitmap->GetSize(&width, &height))) return false;
  if (FAILED(frame->SetSize(width, height))) return false;
  WICPixelFormatGUID pixelFormat = GUID_WICPixelFormat32bppBGRA;
  if (FAILED(frame->SetPixelFormat(&pixelFormat))) return false;
  if (FAILED(frame->WriteSource(wrappedBitmap.get(), nullptr))) return false;
  if (FAILED(frame->Commit())) return false;
  return SUCCEEDED(encoder->Commit());
}

}  // namespace

int wmain(int argc, wchar_t** argv, wchar_t** /*envp*/) {
  if (argc != 4) return kExitBadArguments;
  const int edgeLength = _wtoi(argv[2]);
  if (edgeLength < kMinEdgeLength || edgeLength > kMaxEdgeLength) return kExitBadArguments;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return kExitComNotStarted;

  const bool failed = !WriteThumbnailPng(argv[1], edgeLength, argv[3]);
  CoUninitialize();
  if (failed) {
    // Also when the run failed before it opened the output path: a file that stood there
    // before the run goes too. The result is not examined; a path with no file is no error.
    DeleteFileW(argv[3]);
    return kExitFailed;
  }
  return kExitWritten;
}
