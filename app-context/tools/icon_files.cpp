/*
 * Encodes the default window icon's RGBA pixels in three packaging formats: a PNG written through
 * libpng into a string, a Windows ICO holding one uncompressed 32-bit DIB, and an ICNS container
 * that wraps that same PNG. The ICO and ICNS builders assemble their headers byte by byte with two
 * small helpers, little-endian for ICO and big-endian for ICNS. icon_icns calls icon_png, so a
 * libpng failure surfaces from both as std::runtime_error.
 */
#include "icon_files.h"

#include <png.h>

#include <cstdint>
#include <stdexcept>

#include "varnimoth/app_context/default_icon.h"

namespace varnimoth::icon_files {
namespace {

// Appends the low `bytes` bytes of v, least significant first; v = 0x1234 with bytes = 2 gives
// 0x34 then 0x12.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_be(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// libpng write callback: the io pointer installed by png_set_write_fn is the output string, so
// each encoded chunk is appended to it.
void append_png(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

}  // namespace

std::string icon_png() {
  const auto icon = app_context::default_window_icon();
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) throw std::runtime_error("libpng: out of memory");
  // libpng reports errors by longjmp back to this point; the structures are freed before the error
  // becomes an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng: cannot write the icon");
  }
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_IHDR(png, info, icon.width, icon.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows go out top to bottom; row y starts y * w * 4 bytes into the pixel buffer.
  for (std::uint32_t y = 0; y < icon.height; ++y)
    png_write_row(png, const_cast<png_bytep>(icon.rgba + std::size_t{y} * icon.width * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string icon_ico() {
  const auto icon = app_context::default_window_icon();
  const std::uint32_t w = icon.width, h = icon.height;
  // One mask bit per pixel, each row padded to 4 bytes: w = 32 gives ((32 + 31) / 32) * 4 = 4
  // bytes.
  const std::uint32_t mask_row = ((w + 31) / 32) * 4;
  // For 32 x 32: 40 header bytes + 4096 pixel bytes + 128 mask bytes = 4264.
  const std::uint32_t image_size = 40 + w * h * 4 + mask_row * h;
  std::string out;
  put_le(out, 0, 2);  // reserved
  put_le(out, 1, 2);  // icon
  put_le(out, 1, 2);  // one image
  // The directory entry stores width and height in one byte each, and 32 fits.
  out += static_cast<char>(w);
  out += static_cast<char>(h);
  put_le(out, 0, 2);   // no palette, reserved
  put_le(out, 1, 2);   // planes
  put_le(out, 32, 2);  // bits per pixel
  put_le(out, image_size, 4);
  // The 6-byte file header plus one 16-byte directory entry put the image at offset 22.
  put_le(out, 22, 4);  // offset of the image
  // BITMAPINFOHEADER: the height counts the colour rows and the mask rows.
  put_le(out, 40, 4);
  put_le(out, w, 4);
  put_le(out, h * 2, 4);
  put_le(out, 1, 2);
  put_le(out, 32, 2);
  put_le(out, 0, 4);  // uncompressed
  put_le(out, w * h * 4 + mask_row * h, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  for (std::uint32_t row = 0; row < h; ++row) {  // bottom row first, BGRA
    const std::uint8_t* p = icon.rgba + std::size_t{h - 1 - row} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      out += static_cast<char>(p[2]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[0]);
      out += static_cast<char>(p[3]);
    }
  }
  out.append(std::size_t{mask_row} * h, '\0');  // the alpha channel decides; the mask shows everything
  return out;
}

std::string icon_icns() {
  const std::string png = icon_png();
  std::string out = "icns";
  // The file length counts the 8-byte file header, the 8-byte element header and the PNG itself.
  put_be(out, static_cast<std::uint32_t>(8 + 8 + png.size()));
  out += "icp5";
  put_be(out, static_cast<std::uint32_t>(8 + png.size()));
  return out + png;
}

}  // namespace varnimoth::icon_files
