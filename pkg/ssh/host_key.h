#pragma once
// The SSH front end's host key: an Ed25519 key kept in a file, made at first start. Whoever
// can write the key, or the directories that lead to it, can impersonate the server: such a
// key is refused, and so is one that other users can read.

#include <expected>
#include <memory>
#include <string>

#include "pkg/base/error.h"

struct ssh_key_struct;

namespace quadrel::game::ssh {

struct HostKey {
  std::shared_ptr<ssh_key_struct> key;  // freed with ssh_key_free
  std::string text;                     // the file's text, to hand libssh its own copy
  std::string fingerprint;              // "SHA256:..." as ssh shows it
  bool created = false;                 // made by this call
};

// Reads the private key at path; when there is no file, makes a new Ed25519 key and writes
// it there with mode 0600 (the directory is made with mode 0700), never replacing a file
// that appears meanwhile. Every error says its reason.
std::expected<HostKey, Error> LoadOrCreateHostKey(const std::string& path);

// Empty when directory is safe to keep the server's secrets in: it and every directory
// above it belong to this user or to root, and no other user can write them (above the
// directory itself, a sticky directory such as /tmp may be writable by all). Else the
// reason, naming the directory at fault.
std::string UnsafeDirectory(const std::string& directory);

// "SHA256:" and the unpadded base64 of the key's SHA-256 hash, the form ssh prints.
std::string Fingerprint(ssh_key_struct* key);
// The raw SHA-256 hash of a public key (empty on failure).
std::string KeyHash(ssh_key_struct* key);

}  // namespace quadrel::game::ssh
