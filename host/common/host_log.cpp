/*
 * Builds each host log line and writes it to the debugger output and to a replaceable stream,
 * which is the standard output when none is set.
 */
#include "common/host_log.h"

#include <string>

namespace tavrello::host {
namespace {
std::FILE* g_output = nullptr;
}

void SetHostLogOutput(std::FILE* stream) { g_output = stream; }

void HostLog(std::string_view message) {
  std::string line = "[Tavrello] ";
  line.append(message);
  line.push_back('\n');
  WriteDebuggerOutput(line.c_str());
  std::FILE* out = g_output ? g_output : stdout;
  std::fprintf(out, "%s", line.c_str());
  std::fflush(out);
}

}  // namespace tavrello::host
