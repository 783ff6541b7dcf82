#pragma once

// Where the production backend lives. These are the only built-in addresses; the environment
// file overrides each of them.
namespace tavrello::deployment {

inline constexpr char kApiBaseUrl[] = "https://tavrello.app/api";
inline constexpr char kWebBaseUrl[] = "https://tavrello.app";
inline constexpr char kWsUrl[] = "wss://tavrello.app";

}  // namespace tavrello::deployment
