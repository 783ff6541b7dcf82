/*
 * Redirects the host log into an anonymous temporary file while one object lives, so a test can
 * read back the raw text or its messages. The constructor installs the file as the log's output.
 * The destructor uninstalls it before closing, so the log never writes to a closed file.
 */
#pragma once

#include "common/host_log.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tavrello::host::testing {

// Records the host's log lines (exactly as written) while it lives.
class HostLogCapture {
 public:
  HostLogCapture() : _file(std::tmpfile()) { SetHostLogOutput(_file); }
  ~HostLogCapture() {
    SetHostLogOutput(nullptr);
    std::fclose(_file);
  }
  HostLogCapture(const HostLogCapture&) = delete;
  HostLogCapture& operator=(const HostLogCapture&) = delete;

  std::string text() const {
    std::fflush(_file);
    std::rewind(_file);
    std::string all;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), _file)) all.append(buffer, n);
    // Moves back to the end so later log lines are appended after the text already read rather
    // than written over it.
    std::fseek(_file, 0, SEEK_END);
    return all;
  }
  // The messages, without prefix and line feed.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    const std::string all = text();
    std::size_t start = 0;
    for (std::size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
      std::string line = all.substr(start, end - start);
      // 11 is the length of the "[Tavrello] " prefix; lines without it are kept whole.
      if (line.rfind("[Tavrello] ", 0) == 0) line.erase(0, 11);
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

 private:
  std::FILE* _file;
};

}  // namespace tavrello::host::testing
