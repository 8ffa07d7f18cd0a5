#include "pkg/replay/match_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "pkg/replay/gzip.h"

namespace quadrel::replay {

namespace fs = std::filesystem;

// Plain descriptors, not stdio: a server keeps thousands of these open, and closing a stdio
// stream walks the list of every open one.

std::expected<std::unique_ptr<MatchFile>, Error> MatchFile::Create(const fs::path& dir,
                                                                   std::string name) {
  const fs::path temp = dir / (std::string(kTempPrefix) + name + ".tmp");
  // O_EXCL: a name in use is an error, never a file written over.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(Errorf("cannot create {}: {}", temp.string(), std::strerror(errno)));
  return std::unique_ptr<MatchFile>(new MatchFile(dir, std::move(name), fd));
}

MatchFile::MatchFile(fs::path dir, std::string name, int fd)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      temp_(dir_ / (std::string(kTempPrefix) + name_ + ".tmp")),
      fd_(fd) {}

MatchFile::~MatchFile() { Abandon(); }

std::expected<void, Error> MatchFile::Append(std::string_view text) {
  const std::string_view parts[] = {text};
  return Append(parts);
}

std::expected<void, Error> MatchFile::Append(std::span<const std::string_view> parts) {
  if (fd_ < 0 || failed_) return std::unexpected(Error{"recording file closed"});
  constexpr std::size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  std::size_t n = 0, total = 0;
  for (std::string_view p : parts) {
    if (n == kMaxParts || p.empty()) continue;
    iov[n++] = {const_cast<char*>(p.data()), p.size()};
    total += p.size();
  }
  std::size_t done = 0;
  std::size_t first = 0;
  while (done < total) {
    const ssize_t w = ::writev(fd_, iov + first, static_cast<int>(n - first));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      return std::unexpected(Errorf("cannot write {}: {}", temp_.string(), std::strerror(errno)));
    }
    done += static_cast<std::size_t>(w);
    // Past what was written: a short write goes on where it stopped.
    for (std::size_t left = static_cast<std::size_t>(w); left > 0 && first < n;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  bytes_ += total;
  return {};
}

std::expected<FinishedFile, Error> MatchFile::Finish(int level) {
  if (fd_ < 0 || failed_) return std::unexpected(Error{"recording file closed"});
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  if (!closed) {
    Abandon();
    return std::unexpected(Errorf("cannot write {}", temp_.string()));
  }
  std::error_code ec;
  FinishedFile out;
  if (level > 0) {
    const fs::path gz = dir_ / (std::string(kTempPrefix) + name_ + ".gz.tmp");
    auto size = GzipFile(temp_, gz, level);
    if (size && *size < bytes_) {
      out.name = name_ + std::string(kGzipSuffix);
      out.path = dir_ / out.name;
      out.bytes = *size;
      fs::rename(gz, out.path, ec);
      fs::remove(temp_, ec);
      if (ec) {
        fs::remove(gz, ec);
        return std::unexpected(Errorf("cannot rename {}: {}", gz.string(), ec.message()));
      }
      return out;
    }
    fs::remove(gz, ec);
    // Not smaller (or not possible): the plain file stands.
  }
  out.name = name_ + std::string(kPlainSuffix);
  out.path = dir_ / out.name;
  out.bytes = bytes_;
  fs::rename(temp_, out.path, ec);
  if (ec) {
    Abandon();
    return std::unexpected(Errorf("cannot rename {}: {}", temp_.string(), ec.message()));
  }
  return out;
}

void MatchFile::Abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ec;
  fs::remove(temp_, ec);
}

}  // namespace quadrel::replay
