#pragma once
// A small blocking Redis client over hiredis for the game directory. The directory's
// contents and the server itself are not trusted: every reply is bounded (bytes buffered,
// elements per array, string length) and every command has a deadline, so a hostile or
// broken Redis costs at most a dropped connection, never the process's memory or a hung
// thread. Writes go through write(2): the process must ignore SIGPIPE, as both programs
// do. Not thread-safe: one owner (the directory's worker thread) uses a connection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"

struct redisContext;

namespace quadrel::fleet {

struct RedisAddress {
  std::string host{};  // TCP; empty when path is set
  int port = 6379;
  std::string path{};  // a Unix-domain socket
  int db = 0;
  bool operator==(const RedisAddress&) const = default;
};

// "redis://host[:port][/db]" (host may be a bracketed IPv6 literal; port 6379 and db 0 when
// left out) or "unix://PATH[?db=N]" (PATH absolute).
std::expected<RedisAddress, Error> ParseRedisUrl(std::string_view url);

struct RedisLimits {
  std::size_t max_reply_bytes = std::size_t{16} << 20;  // buffered for one reply
  std::size_t max_elements = 65536;                     // in one array
  clock::Duration timeout = std::chrono::seconds(2);    // connect, and each command
};

struct RedisReply {
  enum class Type { Nil, String, Status, Error, Integer, Array };
  Type type = Type::Nil;
  std::string str;  // String, Status, Error
  long long integer = 0;
  std::vector<RedisReply> elements;  // Array

  bool IsString() const { return type == Type::String; }
  bool IsError() const { return type == Type::Error; }
};

using RedisArgs = std::vector<std::string>;

class RedisConn {
 public:
  // Connects and selects the database.
  static std::expected<std::unique_ptr<RedisConn>, Error> Connect(const RedisAddress& address,
                                                                  RedisLimits limits = {});
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // One command (arguments are binary-safe). An error reply of the server is a reply; a
  // failure (I/O, the deadline, a reply past the limits) leaves the connection unusable.
  std::expected<RedisReply, Error> Command(const RedisArgs& args);
  // Several commands sent at once; one reply each, in order.
  std::expected<std::vector<RedisReply>, Error> Pipeline(const std::vector<RedisArgs>& commands);

 private:
  RedisConn(redisContext* c, RedisLimits limits) : c_(c), limits_(limits) {}
  redisContext* c_;
  RedisLimits limits_;
};

}  // namespace quadrel::fleet
