#include "pkg/replay/gzip.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <memory>

namespace quadrel::replay {

namespace {

// deflate's window bits plus 16: a gzip wrapper rather than zlib's.
constexpr int kGzipWindow = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;

struct Deflater {
  z_stream z{};
  bool ok = false;
  explicit Deflater(int level) {
    ok = deflateInit2(&z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, kGzipWindow) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

bool IsGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

std::string Gzip(std::string_view data, int level) {
  Deflater d(level);
  if (!d.ok) return {};
  std::string out;
  out.resize(deflateBound(&d.z, static_cast<uLong>(data.size())) + 32);
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = static_cast<uInt>(out.size());
  deflate(&d.z, Z_FINISH);
  out.resize(d.z.total_out);
  return out;
}

Gunzipped Gunzip(std::string_view data, std::size_t max_out) {
  Gunzipped r;
  Inflater in;
  if (!in.ok) {
    r.error = Error{"cannot start decompression"};
    return r;
  }
  std::array<char, kChunk> buf;
  in.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  in.z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    in.z.next_out = reinterpret_cast<Bytef*>(buf.data());
    in.z.avail_out = static_cast<uInt>(buf.size());
    const int st = inflate(&in.z, Z_NO_FLUSH);
    const std::size_t got = buf.size() - in.z.avail_out;
    if (got > max_out - r.text.size()) {
      r.text.append(buf.data(), max_out - r.text.size());
      r.error = Errorf("more than {} bytes once decompressed", max_out);
      return r;
    }
    r.text.append(buf.data(), got);
    if (st == Z_STREAM_END) {
      if (in.z.avail_in != 0) r.error = Error{"other bytes after the compressed data"};
      return r;
    }
    if (st == Z_BUF_ERROR || (st == Z_OK && in.z.avail_in == 0 && in.z.avail_out != 0)) {
      r.error = Error{"compressed data cut short"};
      return r;
    }
    if (st != Z_OK) {
      r.error = Errorf("corrupt compressed data ({})", in.z.msg ? in.z.msg : "unknown");
      return r;
    }
  }
}

std::expected<std::uint64_t, Error> GzipFile(const std::filesystem::path& src,
                                             const std::filesystem::path& dst, int level) {
  File in(std::fopen(src.c_str(), "rb"));
  if (!in) return std::unexpected(Errorf("cannot open {}", src.string()));
  File out(std::fopen(dst.c_str(), "wbx"));
  if (!out) return std::unexpected(Errorf("cannot create {}", dst.string()));
  Deflater d(level);
  if (!d.ok) return std::unexpected(Error{"cannot start compression"});
  std::array<char, kChunk> ibuf, obuf;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const std::size_t n = std::fread(ibuf.data(), 1, ibuf.size(), in.get());
    if (std::ferror(in.get())) return std::unexpected(Errorf("cannot read {}", src.string()));
    flush = std::feof(in.get()) ? Z_FINISH : Z_NO_FLUSH;
    d.z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    d.z.avail_in = static_cast<uInt>(n);
    do {
      d.z.next_out = reinterpret_cast<Bytef*>(obuf.data());
      d.z.avail_out = static_cast<uInt>(obuf.size());
      deflate(&d.z, flush);
      const std::size_t have = obuf.size() - d.z.avail_out;
      if (std::fwrite(obuf.data(), 1, have, out.get()) != have)
        return std::unexpected(Errorf("cannot write {}", dst.string()));
    } while (d.z.avail_out == 0);
  }
  if (std::fflush(out.get()) != 0) return std::unexpected(Errorf("cannot write {}", dst.string()));
  return d.z.total_out;
}

}  // namespace quadrel::replay
