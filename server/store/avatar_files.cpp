/*
 * Stores avatar images under random names chosen here, never taken from the client. Each save
 * writes a temporary file, syncs it, renames it into place and then syncs the directory, so the
 * public name appears only once its bytes are on disk. Removal and lookup accept only names shaped
 * the way save makes them, so a request path cannot reach other files in or beyond the directory.
 */
#include "store/avatar_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "util/crypto.h"

namespace tavrello::server {

AvatarFiles::AvatarFiles(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

// The name must be exactly 36 characters: 32 hex digits in lowercase, then ".jpg" or ".png" (32 +
// 4 = 36). A slash, a dot or an uppercase letter among the first 32 fails, so no path separator
// ever reaches dir_.
bool AvatarFiles::isSafeName(std::string_view name) {
  std::string_view ext;
  if (name.size() == 36 && name.substr(32) == ".jpg") ext = ".jpg";
  if (name.size() == 36 && name.substr(32) == ".png") ext = ".png";
  if (ext.empty()) return false;
  for (char c : name.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string AvatarFiles::save(std::string_view bytes, ImageKind kind) {
  // 16 random bytes give 32 hex digits, the shape isSafeName checks for.
  std::string name = crypto::toHex(crypto::randomBytes(16)) + (kind == ImageKind::Png ? ".png" : ".jpg");
  std::filesystem::path tmp = dir_ / (name + ".tmp");
  // A full or read-only disk leaves no partial file behind.
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  };
  // On disk before it gets its name: renamed unsynced, a crash or a failing disk can leave the
  // account pointing at an empty file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write avatar: " + std::string(std::strerror(errno)));
  bool written = true;
  // write may take fewer bytes than asked, so it loops until everything is written. EINTR retries,
  // while any other error or a zero-byte write stops with written false. Empty input skips the
  // loop and goes straight to fsync.
  for (std::size_t done = 0; written && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  // close runs even after a failed write so the descriptor is released, and its own failure also
  // counts as a failed write.
  written = ::close(fd) == 0 && written;
  if (!written) {
    discard();
    throw std::runtime_error("cannot write avatar");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, dir_ / name, ec);
  if (ec) {
    discard();
    throw std::runtime_error("cannot write avatar: " + ec.message());
  }
  // The name itself, before an account points at it.
  if (int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::string(kPublicPrefix) + name;
}

// Paths without the prefix or with a malformed name are ignored, and so are removal errors such as
// a file that is already gone.
void AvatarFiles::remove(std::string_view publicPath) {
  if (publicPath.substr(0, kPublicPrefix.size()) != kPublicPrefix) return;
  std::string_view name = publicPath.substr(kPublicPrefix.size());
  if (!isSafeName(name)) return;
  std::error_code ec;
  std::filesystem::remove(dir_ / std::string(name), ec);
}

// Only the name is checked here; whether the file exists is not.
std::optional<std::filesystem::path> AvatarFiles::fileFor(std::string_view name) const {
  if (!isSafeName(name)) return std::nullopt;
  return dir_ / std::string(name);
}

}  // namespace tavrello::server
