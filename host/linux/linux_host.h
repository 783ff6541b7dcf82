#pragma once

namespace tavrello::host {

// The program's entry on Linux: single-instance guard per user and profile, deep-link
// forwarding to the running copy, then the application. Returns the process exit code.
int RunLinuxHost(int argc, char** argv);

}  // namespace tavrello::host
