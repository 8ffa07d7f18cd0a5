/*
 * Buffers a recording's text in chunk_ and moves it to a temporary file chunk by chunk. Append
 * gathers and, from kChunkBytes on, calls WriteChunk, which settles the format on its first chunk
 * and passes plain or compressed bytes to WriteAll. Finish flushes, closes and renames. After
 * Finish, Abandon or a failed write, Append and Finish refuse. Nothing here locks, so calls on one
 * object must not overlap.
 */
#include "pkg/replay/match_file.h"

#include <fcntl.h>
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
                                                                   std::string name, int level) {
  const fs::path temp = dir / (std::string(kTempPrefix) + name + ".tmp");
  // O_EXCL: a name in use is an error, never a file written over.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(Errorf("cannot create {}: {}", temp.string(), std::strerror(errno)));
  return std::unique_ptr<MatchFile>(new MatchFile(dir, std::move(name), fd, level));
}

// temp_ is built from the members dir_ and name_, not the moved-from parameters, and relies on
// both being declared before it. The name must equal the one Create opened.
MatchFile::MatchFile(fs::path dir, std::string name, int fd, int level)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      temp_(dir_ / (std::string(kTempPrefix) + name_ + ".tmp")),
      fd_(fd),
      level_(level) {}

MatchFile::~MatchFile() { Abandon(); }

std::expected<void, Error> MatchFile::Append(std::string_view text) {
  const std::string_view parts[] = {text};
  return Append(parts);
}

std::expected<void, Error> MatchFile::Append(std::span<const std::string_view> parts) {
  if (fd_ < 0 || failed_) return std::unexpected(Error{"recording file closed"});
  // Room for a chunk and a quarter, 40960 bytes, as the text may pass kChunkBytes before it is
  // written.
  if (chunk_.capacity() < kChunkBytes) chunk_.reserve(kChunkBytes + kChunkBytes / 4);
  for (std::string_view p : parts) {
    chunk_ += p;
    bytes_ += p.size();
  }
  if (chunk_.size() >= kChunkBytes) return WriteChunk();
  return {};
}

std::expected<void, Error> MatchFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      return std::unexpected(Errorf("cannot write {}: {}", temp_.string(), std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
    written_ += static_cast<std::uint64_t>(w);
  }
  return {};
}

std::expected<void, Error> MatchFile::WriteChunk() {
  if (chunk_.empty()) return {};
  std::expected<void, Error> r;
  if (mode_ == Mode::kPlain || level_ <= 0) {
    mode_ = Mode::kPlain;
    r = WriteAll(chunk_);
  } else {
    std::string member;
    AppendGzipMember(chunk_, level_, member);
    // The first chunk decides: compressed when that is smaller.
    if (mode_ == Mode::kUndecided)
      mode_ = member.size() < chunk_.size() ? Mode::kGzip : Mode::kPlain;
    // The format holds for the whole file: a later chunk that grows is still written compressed,
    // since plain bytes between members would break the stream for Gunzip.
    r = WriteAll(mode_ == Mode::kGzip ? std::string_view(member) : std::string_view(chunk_));
  }
  chunk_.clear();
  return r;
}

std::expected<FinishedFile, Error> MatchFile::Finish() {
  if (fd_ < 0 || failed_) return std::unexpected(Error{"recording file closed"});
  if (auto w = WriteChunk(); !w) {
    Abandon();
    return std::unexpected(w.error());
  }
  std::string().swap(chunk_);
  // fd_ becomes -1 before the result of close is known, so that Abandon does not close the same
  // number again.
  if (::close(std::exchange(fd_, -1)) != 0) {
    Abandon();
    return std::unexpected(Errorf("cannot write {}", temp_.string()));
  }
  FinishedFile out;
  // With nothing appended mode_ is still undecided, and the empty file gets the plain suffix.
  out.name = name_ + std::string(mode_ == Mode::kGzip ? kGzipSuffix : kPlainSuffix);
  out.path = dir_ / out.name;
  out.bytes = written_;
  std::error_code ec;
  fs::rename(temp_, out.path, ec);
  if (ec) {
    Abandon();
    return std::unexpected(Errorf("cannot rename {}: {}", temp_.string(), ec.message()));
  }
  return out;
}

void MatchFile::Abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::string().swap(chunk_);
  std::error_code ec;
  // Once Finish has renamed the file it no longer has this name, so the destructor's call leaves
  // the result in place.
  fs::remove(temp_, ec);
}

}  // namespace quadrel::replay
