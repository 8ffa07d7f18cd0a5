#include "pkg/ssh/host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <libssh/libssh.h>

namespace quadrel::game::ssh {

namespace {

std::shared_ptr<ssh_key_struct> Own(ssh_key key) {
  return std::shared_ptr<ssh_key_struct>(key, [](ssh_key k) { ssh_key_free(k); });
}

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

std::expected<HostKey, Error> Load(const std::string& path) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return std::unexpected(Errorf("failed to read SSH host key {}", path));
  }
  HostKey out;
  out.key = Own(key);
  out.fingerprint = Fingerprint(key);
  return out;
}

}  // namespace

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
  if (std::filesystem::exists(path, ec)) return Load(path);
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Errorf("failed to create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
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
