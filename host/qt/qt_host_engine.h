#pragma once

#include "common/deep_link.h"

#include <map>
#include <memory>
#include <string>

namespace tavrello {
class MethodChannel;
}

namespace tavrello::host {

// The application's messenger as the host sees it: the host ends of the in-process channels,
// by name. The application's components come from the build, so there is nothing to register
// per plugin.
class QtHostEngine : public HostEngine {
 public:
  void AddChannel(std::shared_ptr<MethodChannel> hostEnd);

  std::unique_ptr<HostMethodChannel> CreateChannel(const std::string& name) override;
  void RegisterPlugin(const std::string&) override {}

 private:
  std::map<std::string, std::shared_ptr<MethodChannel>> _channels;
};

}  // namespace tavrello::host
