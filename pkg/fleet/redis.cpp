/*
 * Speaks to Redis through blocking hiredis calls and returns replies as a tree of RedisReply
 * values. ParseRedisUrl turns an address into its parts, Connect opens the connection and installs
 * the reply builders, and Command is a Pipeline of one. Pipeline queues its commands, writes them
 * out and feeds the reader until each has its reply, under one deadline. The builders and Pipeline
 * depend on each other: every object the reader hands out must be a RedisReply, so the builders
 * have to be in place before the first command.
 */
#include "pkg/fleet/redis.h"

#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <new>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace quadrel::fleet {

namespace {

// Accepts only a whole decimal number from 0 to `most`. Empty text and a trailing character as in
// "12x" are refused, and so is 70000 where `most` is 65535. `what` only names the value in the
// error.
std::expected<int, Error> ParseNumber(std::string_view text, int most, std::string_view what) {
  int v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < 0 || v > most) {
    return std::unexpected(Error{fmt::format("invalid {} {:?}", what, text)});
  }
  return v;
}

// The replies are built as our own values right where hiredis parses them: a child lives
// in its parent's element list, sized once when the array's header is read, so the root
// owns the whole tree and an array header past the limit is refused before anything is
// allocated for it.
RedisReply* Place(const redisReadTask* task) {
  // A task without a parent is the root of a reply and gets its own allocation, which the caller
  // of the reader later owns. Without exceptions, since hiredis takes a null as out of memory.
  if (task->parent == nullptr) return new (std::nothrow) RedisReply;
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  if (task->idx < 0 || static_cast<std::size_t>(task->idx) >= parent->elements.size()) {
    return nullptr;
  }
  return &parent->elements[static_cast<std::size_t>(task->idx)];
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  RedisReply* r = Place(task);
  if (!r) return nullptr;
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      r->type = RedisReply::Type::Error;
      break;
    case REDIS_REPLY_STATUS:
      r->type = RedisReply::Type::Status;
      break;
    default:
      r->type = RedisReply::Type::String;
  }
  r->str.assign(str, len);
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  const auto* limits = static_cast<const RedisLimits*>(task->privdata);
  // The check comes before Place, so a refused header costs no memory. The null returned makes the
  // reader fail, which Pipeline reports as a bad reply.
  if (elements < 0 || (limits && static_cast<std::size_t>(elements) > limits->max_elements)) {
    return nullptr;
  }
  RedisReply* r = Place(task);
  if (!r) return nullptr;
  r->type = RedisReply::Type::Array;
  // The list gets its full size here and does not grow while the reply is parsed, so the addresses
  // Place gives out for the children stay valid.
  r->elements.resize(static_cast<std::size_t>(elements));
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  RedisReply* r = Place(task);
  if (!r) return nullptr;
  r->type = RedisReply::Type::Integer;
  r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) {
  RedisReply* r = Place(task);
  if (!r) return nullptr;
  r->type = RedisReply::Type::Nil;
  return r;
}

// Only roots are ever freed by the reader; children belong to them.
void FreeObject(void* obj) { delete static_cast<RedisReply*>(obj); }

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                        FreeObject};

// Anything below a millisecond, zero and negative included, becomes 1 ms, because a zero timeval
// on a socket means no time-out at all. 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(clock::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;
  return timeval{.tv_sec = static_cast<time_t>(us / 1000000),
                 .tv_usec = static_cast<suseconds_t>(us % 1000000)};
}

}  // namespace

std::expected<RedisAddress, Error> ParseRedisUrl(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(Error{fmt::format("invalid directory address {:?}: {}", url, why)});
  };
  RedisAddress a;
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      if (!query.starts_with("db=")) return invalid("the only query is db=N");
      auto db = ParseNumber(query.substr(3), 1 << 20, "database");
      if (!db) return invalid(db.error().What());
      a.db = *db;
    }
    if (!rest.starts_with("/")) return invalid("the socket path must be absolute");
    a.path = std::string(rest);
    return a;
  }
  if (!url.starts_with("redis://")) return invalid("expected redis://host:port/db or unix://path");
  std::string_view rest = url.substr(8);
  std::string_view hostport = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      auto n = ParseNumber(db, 1 << 20, "database");
      if (!n) return invalid(n.error().What());
      a.db = *n;
    }
  }
  if (hostport.find('@') != std::string_view::npos) return invalid("credentials are not supported");
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. Without them
  // the first colon splits, so a bare ::1 ends up with an empty host and is refused.
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return invalid("unclosed [");
    a.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return invalid("expected :port after ]");
      port = after.substr(1);
    }
  } else if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
    a.host = std::string(hostport.substr(0, colon));
    port = hostport.substr(colon + 1);
  } else {
    a.host = std::string(hostport);
  }
  if (a.host.empty()) return invalid("no host");
  if (!port.empty()) {
    auto p = ParseNumber(port, 65535, "port");
    // ParseNumber lets 0 through, which is a valid database but not a port to connect to.
    if (!p || *p == 0) return invalid("invalid port");
    a.port = *p;
  }
  return a;
}

std::expected<std::unique_ptr<RedisConn>, Error> RedisConn::Connect(const RedisAddress& address,
                                                                    RedisLimits limits) {
  const timeval tv = ToTimeval(limits.timeout);
  redisContext* c = address.path.empty()
                        ? redisConnectWithTimeout(address.host.c_str(), address.port, tv)
                        : redisConnectUnixWithTimeout(address.path.c_str(), tv);
  const std::string where =
      address.path.empty() ? fmt::format("{}:{}", address.host, address.port) : address.path;
  if (c == nullptr) return std::unexpected(Error{fmt::format("failed to connect to {}", where)});
  // hiredis reports most failures in a context that still has to be freed, so the message is
  // copied out before redisFree.
  if (c->err) {
    Error e{fmt::format("failed to connect to {}: {}", where, c->errstr)};
    redisFree(c);
    return std::unexpected(e);
  }
  if (redisSetTimeout(c, tv) != REDIS_OK) {
    Error e{fmt::format("failed to connect to {}: {}", where, c->errstr)};
    redisFree(c);
    return std::unexpected(e);
  }
  // Dead peers on TCP are noticed by the deadlines; keep-alive only helps idle links.
  if (address.path.empty()) redisEnableKeepAlive(c);
  // A keep-alive that could not be set leaves its error in the context, and Pipeline would refuse
  // every command because of it.
  c->err = 0;
  // From here the connection object owns the context, so the returns below need no redisFree.
  std::unique_ptr<RedisConn> conn(new RedisConn(c, limits));
  c->reader->fn = &kFunctions;
  // The reader keeps this pointer, so it must point at the limits inside the heap object, not at
  // the parameter, which is gone after the return.
  c->reader->privdata = &conn->limits_;
  // A new connection is already on database 0. An error reply to SELECT arrives as a successful
  // Command, hence the check of its type.
  if (address.db != 0) {
    auto r = conn->Command({"SELECT", std::to_string(address.db)});
    if (!r) return std::unexpected(r.error());
    if (r->type != RedisReply::Type::Status) {
      return std::unexpected(
          Error{fmt::format("failed to select database {}: {}", address.db, r->str)});
    }
  }
  return conn;
}

RedisConn::~RedisConn() { redisFree(c_); }

std::expected<RedisReply, Error> RedisConn::Command(const RedisArgs& args) {
  auto replies = Pipeline({args});
  if (!replies) return std::unexpected(replies.error());
  // A successful Pipeline returns one reply per command, so there is a front to take.
  return std::move(replies->front());
}

// Replies come back in the order of the commands. An error sent by Redis is a reply of type Error
// in its place; the unexpected result is for a failed connection, a time-out or a reply past the
// limits, and then the replies already read are dropped too.
std::expected<std::vector<RedisReply>, Error> RedisConn::Pipeline(
    const std::vector<RedisArgs>& commands) {
  if (c_->err)
    return std::unexpected(Error{fmt::format("directory connection failed: {}", c_->errstr)});
  // One deadline covers writing and reading the whole pipeline, not each command.
  const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
  for (const auto& args : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      // Lengths go along with the pointers, so an argument may hold spaces or zero bytes. hiredis
      // copies the command into its output buffer, so both vectors can go after each round.
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return std::unexpected(Error{fmt::format("directory command failed: {}", c_->errstr)});
    }
  }
  int done = 0;
  do {
    if (redisBufferWrite(c_, &done) != REDIS_OK) {
      return std::unexpected(Error{fmt::format("directory write failed: {}", c_->errstr)});
    }
    if (!done && std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(Error{"directory write timed out"});
    }
  } while (!done);

  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  while (replies.size() < commands.size()) {
    void* obj = nullptr;
    if (redisReaderGetReply(c_->reader, &obj) != REDIS_OK) {
      // Also a refused array header (past max_elements): the reader reports it as memory.
      return std::unexpected(
          Error{fmt::format("bad reply from the directory: {}", c_->reader->errstr)});
    }
    // A null object with REDIS_OK means the buffered bytes do not complete a reply yet, so the
    // loop goes on to read more.
    if (obj != nullptr) {
      std::unique_ptr<RedisReply> r(static_cast<RedisReply*>(obj));
      replies.push_back(std::move(*r));
      continue;
    }
    // This measures the bytes buffered but not yet parsed, so replies already taken do not count.
    if (c_->reader->len - c_->reader->pos > limits_.max_reply_bytes) {
      // Setting the error makes later calls refuse this connection. Otherwise the rest of this
      // reply would be taken as the answer to the next command.
      c_->err = REDIS_ERR_OTHER;
      return std::unexpected(Error{"directory reply too large"});
    }
    if (std::chrono::steady_clock::now() > deadline) {
      c_->err = REDIS_ERR_IO;
      return std::unexpected(Error{"directory reply timed out"});
    }
    if (redisBufferRead(c_) != REDIS_OK) {
      // The socket's receive time-out shows as EAGAIN.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected(Error{"directory reply timed out"});
      }
      return std::unexpected(Error{fmt::format("directory read failed: {}", c_->errstr)});
    }
  }
  return replies;
}

}  // namespace quadrel::fleet
