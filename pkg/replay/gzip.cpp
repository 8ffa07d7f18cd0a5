/*
 * Compresses and expands gzip data in memory through zlib. Gzip makes one stream with a compressor
 * of its own, while AppendGzipMember adds a member to the caller's string with a compressor and
 * buffer kept per thread. Gunzip takes all members through one Inflater, in steps of kChunk, until
 * the input ends, fails or passes the bound.
 */
#include "pkg/replay/gzip.h"

#include <zlib.h>

#include <array>
#include <memory>

namespace quadrel::replay {

namespace {

// deflate's window bits plus 16: a gzip wrapper rather than zlib's.
constexpr int kGzipWindow = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;

// ok remembers whether zlib's set-up worked, since only then is there anything for deflateEnd to
// free. zlib's state points back at its z_stream, so a Deflater must stay where it was built.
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

}  // namespace

bool IsGzip(std::string_view data) {
  // char may be signed, and 0x8b would then compare as a negative number; hence the casts.
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

std::string Gzip(std::string_view data, int level) {
  Deflater d(level);
  if (!d.ok) return {};
  std::string out;
  // deflateBound covers the worst case, so the single Z_FINISH call below can end the stream
  // without a loop.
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
    // text never outgrows max_out, so the unsigned subtraction cannot wrap. With max_out 100, 90
    // bytes held and 20 new ones, 20 > 10: ten are kept and the error is set.
    if (got > max_out - r.text.size()) {
      r.text.append(buf.data(), max_out - r.text.size());
      r.error = Errorf("more than {} bytes once decompressed", max_out);
      return r;
    }
    r.text.append(buf.data(), got);
    if (st == Z_STREAM_END) {
      if (in.z.avail_in == 0) return r;
      // Another member follows, or something that is none.
      const std::string_view rest(reinterpret_cast<const char*>(in.z.next_in), in.z.avail_in);
      if (!IsGzip(rest)) {
        r.error = Error{"other bytes after the compressed data"};
        return r;
      }
      // Readies the state for a new header; next_in and avail_in stay at the rest of the input.
      inflateReset(&in.z);
      continue;
    }
    // Input used up with output space left means the end will not come. A full buffer is
    // different: inflate may still hold output, so the loop goes round again.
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

void AppendGzipMember(std::string_view data, int level, std::string& out) {
  thread_local std::unique_ptr<Deflater> d;
  thread_local int d_level = -1;
  // deflateReset keeps the level given at set-up, so another level needs a new Deflater.
  if (!d || d_level != level) {
    d = std::make_unique<Deflater>(level);
    d_level = level;
  } else {
    deflateReset(&d->z);
  }
  if (!d->ok) return;
  // Room for the worst case, kept from call to call and never cleared.
  thread_local std::unique_ptr<char[]> buf;
  thread_local std::size_t buf_size = 0;
  const std::size_t need = deflateBound(&d->z, static_cast<uLong>(data.size())) + 32;
  if (buf_size < need) {
    buf.reset(new char[need]);
    buf_size = need;
  }
  d->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d->z.avail_in = static_cast<uInt>(data.size());
  d->z.next_out = reinterpret_cast<Bytef*>(buf.get());
  d->z.avail_out = static_cast<uInt>(need);
  deflate(&d->z, Z_FINISH);
  out.append(buf.get(), need - d->z.avail_out);
}

}  // namespace quadrel::replay
