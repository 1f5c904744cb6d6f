// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <objbase.h>
#include <wincodec.h>

#include <utility>

#include "common/format.hpp"
#include "shell/png_decoder.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

// Owns one COM interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T** out() { return &pointer_; }

 private:
  T* pointer_ = nullptr;
};

// COM for the calling thread, for as long as this lives. A thread that already runs COM in
// another apartment model keeps it; WIC works in either.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  HRESULT result_;
};

std::unexpected<Error> com_failure(const char* step, HRESULT result) {
  return fail(zivuzi::format("PNG decoding failed ({}): {}", step,
                             win::system_message(static_cast<DWORD>(result))));
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return fail("not a PNG image");
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return com_failure("imaging factory", hr);

  ComPtr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(stream.out()))) return com_failure("stream", hr);
  hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                    static_cast<DWORD>(bytes.size()));
  if (FAILED(hr)) return com_failure("stream", hr);

  // A PNG decoder, not whatever format the bytes claim to be.
  ComPtr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.out());
  if (FAILED(hr)) return com_failure("decoder", hr);
  hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  if (FAILED(hr)) return com_failure("header", hr);

  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, frame.out()))) return com_failure("frame", hr);

  // 32-bit BGRA with straight alpha is the format every WIC implementation converts to.
  ComPtr<IWICBitmapSource> converted;
  hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.get(), converted.out());
  if (FAILED(hr)) return com_failure("conversion", hr);

  UINT width = 0;
  UINT height = 0;
  if (FAILED(hr = converted->GetSize(&width, &height))) return com_failure("size", hr);
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return fail("PNG image has an unsupported size");
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  hr = converted->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.pixels.size()),
                             image.pixels.data());
  if (FAILED(hr)) return com_failure("pixels", hr);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    std::swap(image.pixels[i], image.pixels[i + 2]);
  }
  return image;
}

}  // namespace zivuzi::shell
