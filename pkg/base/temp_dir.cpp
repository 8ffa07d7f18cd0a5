/*
 * Picks a root short enough for socket addresses and creates uniquely named directories, handing a
 * failed mkdtemp back as an error value.
 */
#include "pkg/base/temp_dir.h"

#include <stdlib.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace quadrel {

std::size_t MaxSocketPath() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::filesystem::path SocketTempRoot(std::size_t room) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // With a limit of 107 bytes and room 48, a 59-byte directory is kept and a 60-byte one gives
  // /tmp.
  if (ec || dir.empty() || dir.native().size() + room > MaxSocketPath()) return "/tmp";
  return dir;
}

std::expected<std::filesystem::path, Error> MakeTempDir(const std::filesystem::path& root,
                                                        std::string_view prefix) {
  const std::string tmpl = (root / (std::string(prefix) + "XXXXXX")).string();
  std::string made = tmpl;  // mkdtemp fills in the X's, even when it fails
  if (::mkdtemp(made.data()) == nullptr) {
    return std::unexpected(Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  }
  return std::filesystem::path(std::move(made));
}

}  // namespace quadrel
