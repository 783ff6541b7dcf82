#pragma once

#include <string>

#include "http/message.h"

namespace tavrello::server {

class AvatarFiles;

// The public web pages and avatar images (everything outside /api).
class Pages {
 public:
  Pages(std::string publicUrl, AvatarFiles& avatars);
  HttpResponse handle(const HttpRequest& request) const;

 private:
  HttpResponse page(int status, const std::string& title, const std::string& bodyHtml) const;

  std::string publicUrl_;
  AvatarFiles& avatars_;
};

}  // namespace tavrello::server
