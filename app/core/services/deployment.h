#pragma once

// Where the production backend lives. These are the only built-in addresses; the environment
// file overrides each of them.
namespace tavrello::deployment {

inline constexpr char kApiBaseUrl[] = "https://tavrello.app/api";
inline constexpr char kWebBaseUrl[] = "https://tavrello.app";
inline constexpr char kWsUrl[] = "wss://tavrello.app";
// The public STUN server, in the form the peer engine expects.
inline constexpr char kStunUrl[] = "stun:stun.l.google.com:19302";

}  // namespace tavrello::deployment
