#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/config.h"

namespace tavrello::server {

using EnvLookup = std::function<const char*(const char*)>;

struct HelpRequested {};
struct VersionRequested {};

// Flags win over the environment; secrets are read only from the environment or a file.
// Returns the configuration, HelpRequested, VersionRequested, or an error text.
std::variant<Config, HelpRequested, VersionRequested, std::string> parseOptions(
    const std::vector<std::string>& args, const EnvLookup& env);

const char* usageText();

}  // namespace tavrello::server
