#pragma once

#include <optional>
#include <string_view>

namespace tavrello::server {

enum class ImageKind { Jpeg, Png };

// Fully decodes the bytes; only a whole, sane JPEG or PNG passes. Sides larger than
// maxSide are refused from the header, before any pixel is decoded.
std::optional<ImageKind> checkImage(std::string_view bytes, int maxSide);

}  // namespace tavrello::server
