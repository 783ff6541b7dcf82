/*
 * Sends each host log line to the Windows debugger output.
 */
#include "common/host_log.h"

#include <windows.h>

namespace tavrello::host {

void WriteDebuggerOutput(const char* text) { OutputDebugStringA(text); }

}  // namespace tavrello::host
