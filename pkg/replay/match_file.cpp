#include "pkg/replay/match_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "pkg/replay/gzip.h"

namespace quadrel::replay {

namespace fs = std::filesystem;

std::expected<std::unique_ptr<MatchFile>, Error> MatchFile::Create(const fs::path& dir,
                                                                   std::string name) {
  const fs::path temp = dir / (std::string(kTempPrefix) + name + ".tmp");
  // "x": a name in use is an error, never a file written over.
  std::FILE* f = std::fopen(temp.c_str(), "wbx");
  if (!f)
    return std::unexpected(Errorf("cannot create {}: {}", temp.string(), std::strerror(errno)));
  return std::unique_ptr<MatchFile>(new MatchFile(dir, std::move(name), f));
}

MatchFile::MatchFile(fs::path dir, std::string name, std::FILE* f)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      temp_(dir_ / (std::string(kTempPrefix) + name_ + ".tmp")),
      f_(f) {}

MatchFile::~MatchFile() { Abandon(); }

std::expected<void, Error> MatchFile::Append(std::string_view text) {
  if (!f_ || failed_) return std::unexpected(Error{"recording file closed"});
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) {
    failed_ = true;
    return std::unexpected(Errorf("cannot write {}: {}", temp_.string(), std::strerror(errno)));
  }
  bytes_ += text.size();
  return {};
}

std::expected<FinishedFile, Error> MatchFile::Finish(int level) {
  if (!f_ || failed_) return std::unexpected(Error{"recording file closed"});
  const bool flushed = std::fflush(f_) == 0;
  std::fclose(std::exchange(f_, nullptr));
  if (!flushed) {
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
      fs::remove(temp_);
      if (ec) {
        fs::remove(gz);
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
  if (f_) std::fclose(std::exchange(f_, nullptr));
  std::error_code ec;
  fs::remove(temp_, ec);
}

}  // namespace quadrel::replay
