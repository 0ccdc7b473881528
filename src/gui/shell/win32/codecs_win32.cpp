/*
 * Converts bytes to and from Base64 through crypt32, and decodes a PNG into packed 8-bit RGBA
 * through WIC. Each Base64 helper calls the system twice: once for the size, then again to fill a
 * buffer of that size. decode_png goes stream, decoder, first frame, RGBA conversion and pixel
 * copy in turn. The first failing step is reported with its call name and HRESULT, and every COM
 * object made is released at the end.
 */
#include "gui/shell/win32/codecs_win32.h"

#include <windows.h>
#include <shlwapi.h>
#include <wincodec.h>
#include <wincrypt.h>

namespace vdesk::shell::win32 {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {};
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, nullptr, &size)) return {};
  // The size from the first call counts a terminating null. On success the second call reports the
  // length without it, so 3 bytes give 5 here and 4 characters after the resize.
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, out.data(), &size)) return {};
  out.resize(size);
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Empty text counts as valid Base64 for zero bytes, not as a failure.
  if (text.empty()) return std::vector<std::uint8_t>{};
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr))
    return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &size,
                            nullptr, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::expected<RgbaImage, std::string> decode_png(const std::vector<std::uint8_t>& bytes) {
  const auto failed = [](std::string_view call, HRESULT hr) {
    // The HRESULT is printed as unsigned decimal, so E_FAIL reads 2147500037.
    return std::unexpected(std::string(call) + " failed: HRESULT " + std::to_string(static_cast<unsigned long>(hr)));
  };
  IWICImagingFactory* factory = nullptr;
  // The factory needs COM initialised on the calling thread; otherwise this fails and is reported.
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return failed("CoCreateInstance(WICImagingFactory)", hr);
  // Starts as an error, so any path that sets nothing still reports one.
  std::expected<RgbaImage, std::string> out = std::unexpected(std::string("no image"));
  IStream* stream = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* rgba = nullptr;
  if (!stream) {
    out = std::unexpected(std::string("SHCreateMemStream returned no stream"));
  } else if (FAILED(hr = factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder))) {
    out = failed("CreateDecoderFromStream", hr);
  } else if (FAILED(hr = decoder->GetFrame(0, &frame))) {
    out = failed("GetFrame", hr);
  } else if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame, &rgba))) {
    out = failed("WICConvertBitmapSource", hr);
  } else {
    RgbaImage image;
    if (FAILED(hr = rgba->GetSize(&image.width, &image.height))) {
      out = failed("GetSize", hr);
    } else {
      // The product is taken in size_t so it cannot wrap in 32 bits. A 100×50 image gives 20000
      // bytes with a 400-byte row stride.
      image.pixels.resize(std::size_t{image.width} * image.height * 4);
      hr = rgba->CopyPixels(nullptr, image.width * 4, static_cast<UINT>(image.pixels.size()), image.pixels.data());
      if (FAILED(hr))
        out = failed("CopyPixels", hr);
      else
        out = std::move(image);
    }
  }
  // Released in reverse order of creation; null entries are objects that were never made.
  for (IUnknown* p : {static_cast<IUnknown*>(rgba), static_cast<IUnknown*>(frame), static_cast<IUnknown*>(decoder),
                      static_cast<IUnknown*>(stream), static_cast<IUnknown*>(factory)})
    if (p) p->Release();
  return out;
}

}  // namespace vdesk::shell::win32
