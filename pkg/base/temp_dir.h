#pragma once
// Temporary directories that hold Unix-domain sockets. A socket's path must fit the few
// bytes of its address (sun_path), so below a long $TMPDIR every socket would be refused
// with "File name too long": such directories go to /tmp instead.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "pkg/base/error.h"

namespace quadrel {

// The longest path a Unix-domain socket can have (sun_path without its terminating zero).
std::size_t MaxSocketPath();

// Bytes to leave for what goes below the root: a directory of mkdtemp's and a socket name.
inline constexpr std::size_t kSocketRoom = 48;

// The system's temporary directory ($TMPDIR when it names one, else /tmp) when a path
// `room` bytes longer still fits a socket address; /tmp otherwise.
std::filesystem::path SocketTempRoot(std::size_t room = kSocketRoom);

// A fresh directory below root, only this user's (mkdtemp: 0700), named prefix followed by
// six random characters; the error names the template and the reason.
std::expected<std::filesystem::path, Error> MakeTempDir(const std::filesystem::path& root,
                                                        std::string_view prefix);

}  // namespace quadrel
