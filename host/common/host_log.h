#pragma once

#include <cstdio>
#include <string_view>

namespace tavrello::host {

// One host log line: "[Tavrello] " + message + line feed, to the debugger output and to the
// standard output (flushed, so a parent that redirected it sees the line at once).
void HostLog(std::string_view message);

// Where HostLog writes instead of the standard output (nullptr restores it). For tests.
void SetHostLogOutput(std::FILE* stream);

// The debugger output of the platform (OutputDebugStringA on Windows, nothing elsewhere).
void WriteDebuggerOutput(const char* text);

}  // namespace tavrello::host
