#include "pkg/ssh/host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <libssh/libssh.h>

namespace quadrel::game::ssh {

namespace {

// Far more than any private key file.
constexpr off_t kMaxKeyFile = 64 * 1024;

std::shared_ptr<ssh_key_struct> Own(ssh_key key) {
  return std::shared_ptr<ssh_key_struct>(key, [](ssh_key k) { ssh_key_free(k); });
}

std::string Mode(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

std::expected<void, Error> WriteNewFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Errorf("{}: {}", tmp, std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(Errorf("{}: {}", tmp, std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // A hard link fails when the file exists, so a key made meanwhile by another start wins.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && e != EEXIST) return std::unexpected(Errorf("{}: {}", path, std::strerror(e)));
  return {};
}

// The key file's text, read through one descriptor whose file is checked first.
std::expected<std::string, std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("it is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "it belongs to another user (uid {}, this server runs as {})", st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 022) != 0) {
    return std::unexpected(fmt::format("other users can write it (mode {})", Mode(st.st_mode)));
  }
  if ((st.st_mode & 044) != 0) {
    return std::unexpected(fmt::format(
        "other users can read it (mode {}; chmod 600 makes it private)", Mode(st.st_mode)));
  }
  if (st.st_size > kMaxKeyFile) {
    return std::unexpected(fmt::format("it is {} bytes long, too long for a key", st.st_size));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

std::expected<HostKey, Error> Load(const std::string& path) {
  auto fail = [&path](const std::string& reason) {
    return std::unexpected(Errorf("failed to read SSH host key {}: {}", path, reason));
  };
  auto text = ReadKeyFile(path);
  if (!text) return fail(text.error());
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  if (auto unsafe = UnsafeDirectory(real.parent_path().string()); !unsafe.empty()) {
    return fail(unsafe);
  }
  if (text->empty()) return fail("the file is empty");
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return fail("it is not an SSH private key, or it is protected by a passphrase");
  }
  HostKey out;
  out.key = Own(key);
  out.text = std::move(*text);
  out.fingerprint = Fingerprint(key);
  return out;
}

}  // namespace

std::string UnsafeDirectory(const std::string& directory) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(directory, ec);
  if (ec) return fmt::format("{}: {}", directory, ec.message());
  bool first = true;
  for (auto p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      return fmt::format("its directory {} cannot be looked at: {}", p.string(),
                         std::strerror(errno));
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return fmt::format("directory {} belongs to another user (uid {})", p.string(), st.st_uid);
    }
    // Only the owner may rename entries of a sticky directory, so one above is safe.
    bool sticky = (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & 022) != 0 && (first || !sticky)) {
      return fmt::format("other users can write directory {} (mode {})", p.string(),
                         Mode(st.st_mode));
    }
    first = false;
    if (p == p.root_path()) break;
  }
  return "";
}

std::string KeyHash(ssh_key_struct* key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "";
  std::string out(reinterpret_cast<const char*>(hash), len);
  ssh_clean_pubkey_hash(&hash);
  return out;
}

std::string Fingerprint(ssh_key_struct* key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return "";
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

std::expected<HostKey, Error> LoadOrCreateHostKey(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    return Load(path);
  }
  auto dir = std::filesystem::absolute(path, ec).parent_path();
  if (ec) return std::unexpected(Errorf("failed to make SSH host key {}: {}", path, ec.message()));
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Errorf("failed to create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  if (auto unsafe = UnsafeDirectory(dir.string()); !unsafe.empty()) {
    return std::unexpected(Errorf("failed to make SSH host key {}: {}", path, unsafe));
  }
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr) {
    return std::unexpected(Errorf("failed to generate an SSH host key"));
  }
  auto owned = Own(key);
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK ||
      text == nullptr) {
    return std::unexpected(Errorf("failed to encode the SSH host key"));
  }
  std::string pem(text);
  ssh_string_free_char(text);
  if (auto written = WriteNewFile(path, pem); !written) {
    return std::unexpected(Wrap("failed to write SSH host key: {}", written.error()));
  }
  auto loaded = Load(path);
  if (loaded) loaded->created = true;
  return loaded;
}

}  // namespace quadrel::game::ssh
