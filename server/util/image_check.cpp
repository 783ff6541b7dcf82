/*
 * Validates uploaded bytes by fully decoding them with libpng or libjpeg, choosing the decoder
 * from the leading signature. Both decoders refuse a zero side or one above maxSide from the
 * header before any pixel is decoded. For JPEG, libjpeg's error exit is replaced by a longjmp back
 * into decodeJpeg and warnings are counted instead of printed, so both a fatal error and a warning
 * yield false. Pixels go into throwaway buffers; only the kind is returned.
 */
#include "util/image_check.h"

#include <png.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace tavrello::server {
namespace {

// base comes first so info->err, which points at base, can be cast back to JpegError to reach
// jump.
struct JpegError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr info) {
  // Never returns to libjpeg, as an error exit must not.
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Counts warnings (a truncated file is one) without printing them.
void jpegQuiet(j_common_ptr info, int level) {
  // libjpeg passes -1 for warnings; higher levels are trace messages and are dropped.
  if (level < 0) ++info->err->num_warnings;
}

// Kept free of objects with destructors between setjmp and longjmp.
bool decodeJpeg(const unsigned char* data, unsigned long size, int maxSide, unsigned char* row,
                std::size_t rowCapacity) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpegFail;
  err.base.emit_message = jpegQuiet;
  // Nonzero only when jpegFail jumps back here; the decompressor is then destroyed.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width == 0 ||
      info.image_height == 0 || info.image_width > static_cast<unsigned>(maxSide) ||
      info.image_height > static_cast<unsigned>(maxSide)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  // row holds maxSide × 4 bytes, 800 for maxSide 200, so up to four components per pixel fit; a
  // wider output row is refused rather than written past the buffer.
  std::size_t stride = static_cast<std::size_t>(info.output_width) * info.output_components;
  if (stride > rowCapacity) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    // Every scanline overwrites the same buffer; only whether decoding succeeds matters.
    JSAMPROW rows[1] = {row};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  bool clean = err.base.num_warnings == 0;  // a truncated file is only a warning to libjpeg
  jpeg_destroy_decompress(&info);
  return clean;
}

bool decodePng(std::string_view bytes, int maxSide) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // A bad signature or header fails here.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  if (image.width == 0 || image.height == 0 || image.width > static_cast<unsigned>(maxSide) ||
      image.height > static_cast<unsigned>(maxSide)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  // With RGBA output this is width × height × 4 bytes, bounded by maxSide² × 4 after the side
  // check.
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // Row stride 0 means packed rows; no background colour and no colormap are used.
  bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace

std::optional<ImageKind> checkImage(std::string_view bytes, int maxSide) {
  static constexpr unsigned char pngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), pngSig, 8) == 0) {
    if (decodePng(bytes, maxSide)) return ImageKind::Png;
    return std::nullopt;
  }
  // A JPEG begins with the 0xff 0xd8 start marker and another marker byte.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xff &&
      static_cast<unsigned char>(bytes[1]) == 0xd8 && static_cast<unsigned char>(bytes[2]) == 0xff) {
    std::vector<unsigned char> row(static_cast<std::size_t>(maxSide) * 4);
    if (decodeJpeg(reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<unsigned long>(bytes.size()), maxSide, row.data(), row.size())) {
      return ImageKind::Jpeg;
    }
  }
  // Anything else, including input shorter than three bytes, is not an image.
  return std::nullopt;
}

}  // namespace tavrello::server
