#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/image_check.h"

namespace tavrello::server {

// Avatar images on disk, named by the server only: 32 random hex digits and the extension of
// the checked image kind. Public paths look like /uploads/avatars/<name>.
class AvatarFiles {
 public:
  static constexpr std::string_view kPublicPrefix = "/uploads/avatars/";

  explicit AvatarFiles(std::filesystem::path dir);

  // Writes the bytes under a fresh name; returns the public path.
  std::string save(std::string_view bytes, ImageKind kind);
  // Removes the file behind a public path this class produced; anything else is ignored.
  void remove(std::string_view publicPath);
  // The file for a request path's last segment, when it is a name this class could produce.
  std::optional<std::filesystem::path> fileFor(std::string_view name) const;
  static bool isSafeName(std::string_view name);

 private:
  std::filesystem::path dir_;
};

}  // namespace tavrello::server
