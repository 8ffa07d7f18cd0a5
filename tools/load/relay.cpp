/*
 * Passes lines between grouped connections on one io_context, run by a single thread, so the
 * shared state needs no locks. Each accepted socket becomes a RelayMember whose read loop cuts the
 * input into lines for HandleLine, which answers them directly or acts on the member's group. The
 * join that fills a group starts its timer, and from then on the timer sends out the latest
 * playfields. Pending handlers hold a shared pointer to their member or group, which keeps it
 * alive until they have run.
 */
#include "tools/load/relay.h"

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "pkg/base/host_port.h"
#include "pkg/wire/address.h"

namespace quadrel::load {
namespace {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using Line = std::shared_ptr<const std::string>;

constexpr auto kBroadcast = std::chrono::milliseconds(850);
// Bounds the unfinished line left in a member's buffer after the complete ones have been taken
// out.
constexpr std::size_t kMaxLine = 65535;

// The integer after key in line, if any.
std::int64_t NumberAfter(std::string_view line, std::string_view key) {
  // A missing key and text that is no number both give 0, so callers cannot tell them from a real
  // 0.
  const auto at = line.find(key);
  if (at == std::string_view::npos) return 0;
  std::int64_t v = 0;
  const char* begin = line.data() + at + key.size();
  std::from_chars(begin, line.data() + line.size(), v);
  return v;
}

struct RelayGroup;

// A member stays in its group's list after Close, so number remains its position there plus one.
// Send does nothing for it from then on.
struct RelayMember : std::enable_shared_from_this<RelayMember> {
  explicit RelayMember(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::string in;
  std::string playfield;  // the latest report's playfield object, as sent
  // Lines waiting for the write under way to finish. The strings are shared, so one broadcast is
  // built once for the whole group.
  std::deque<Line> out;
  // True while an async_write is pending; a second one on the same socket could mix its bytes with
  // the first.
  bool writing = false;
  bool over = false;
  bool closed = false;
  std::shared_ptr<RelayGroup> group;
  int number = 0;  // 1-based within the group

  void Send(Line line) {
    if (closed) return;
    out.push_back(std::move(line));
    if (!writing) Flush();
  }
  void Flush();
  void Read();
  void HandleLine(std::string_view line);
  void Close() {
    // Closing the socket cancels its pending operations, whose handlers then call Close again;
    // this test ends that.
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    socket.close(ec);
  }
};

struct RelayGroup : std::enable_shared_from_this<RelayGroup> {
  explicit RelayGroup(asio::io_context& io) : timer(io) {}
  std::vector<std::shared_ptr<RelayMember>> members;
  asio::steady_timer timer;
  bool started = false;
  int restart_in = 0;  // broadcasts until a new start, 0: none pending
  std::int64_t seed = 1;

  // Sends the names, then the start line, and then sets the timer going. For two members names is
  // "1":"p1","2":"p2".
  void Start() {
    std::string names;
    for (const auto& m : members) {
      if (!names.empty()) names += ',';
      names += fmt::format("\"{}\":\"p{}\"", m->number, m->number);
    }
    auto update = std::make_shared<const std::string>(
        fmt::format("{{\"cmd\":9,\"Data\":{{\"p\":{{{}}}}}}}\n", names));
    for (const auto& m : members) m->Send(update);
    Begin();
    started = true;
    Tick(std::chrono::steady_clock::now() + kBroadcast);
  }
  // Serves the first start and each later one. Clearing over lets GameOver count afresh, and seed
  // goes up by one each time.
  void Begin() {
    auto start = std::make_shared<const std::string>(
        fmt::format("{{\"cmd\":10,\"Data\":{{\"s\":{}}}}}\n", seed++));
    for (const auto& m : members) {
      m->over = false;
      m->Send(start);
    }
  }
  // The next time is reckoned from the last due time and not from now, so a late broadcast does
  // not shift those after it: a start at 0 gives 850, 1700 and 2550 ms even if one runs late.
  void Tick(std::chrono::steady_clock::time_point due) {
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), due](boost::system::error_code ec) {
      if (ec) return;
      self->Broadcast();
      self->Tick(due + kBroadcast);
    });
  }
  void Broadcast() {
    std::string line = "{\"cmd\":12,\"Data\":{\"m\":{";
    bool first = true;
    for (const auto& m : members) {
      // A member that has not reported yet is left out of the broadcast.
      if (m->playfield.empty()) continue;
      if (!first) line += ',';
      first = false;
      line += fmt::format("\"{}\":", m->number);
      line += m->playfield;
    }
    line += "}}}\n";
    auto shared = std::make_shared<const std::string>(std::move(line));
    for (const auto& m : members) m->Send(shared);
    // Counted down after each broadcast: from 4 it reaches 0 at the fourth, so the new start
    // follows about 2.5 to 3.4 seconds after GameOver set it.
    if (restart_in > 0 && --restart_in == 0) {
      auto reset = std::make_shared<const std::string>("{\"cmd\":7,\"Data\":{\"l\":{\"ID\":0}}}\n");
      for (const auto& m : members) m->Send(reset);
      Begin();
    }
  }
  void GameOver() {
    int over = 0;
    for (const auto& m : members) over += m->over ? 1 : 0;
    // In a group of 4 the third member to top out sets the countdown (3 + 1 >= 4). A further
    // report finds it running and does not set it back to 4.
    if (restart_in == 0 && over + 1 >= int(members.size())) restart_in = 4;
  }
};

// These point at locals of RunRelay and hold only while it runs. They must be set before the first
// join is handled.
std::map<std::int64_t, std::shared_ptr<RelayGroup>>* groups;
int group_size_setting = 4;
asio::io_context* relay_io;

// Send calls this when no write is pending, and the write's own handler calls it again. All queued
// lines go out in one gathered write, and an empty queue clears writing so that the next Send
// starts anew.
void RelayMember::Flush() {
  if (out.empty() || closed) {
    writing = false;
    return;
  }
  writing = true;
  std::vector<Line> batch(out.begin(), out.end());
  out.clear();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(batch.size());
  for (const auto& l : batch) buffers.push_back(asio::buffer(*l));
  // The buffers only point at the strings' bytes, so the handler holds batch until the write is
  // done.
  asio::async_write(socket, buffers,
                    [self = shared_from_this(), batch = std::move(batch)](
                        boost::system::error_code ec, std::size_t) {
                      if (ec) return self->Close();
                      self->Flush();
                    });
}

// Reads behind the unfinished line left from last time, then cuts off the unused room: with 10
// bytes left over and 100 read, in grows to 16,394 bytes and shrinks to 110.
void RelayMember::Read() {
  const std::size_t old = in.size();
  in.resize(old + 16384);
  socket.async_read_some(
      asio::buffer(in.data() + old, 16384),
      [self = shared_from_this(), old](boost::system::error_code ec, std::size_t n) {
        self->in.resize(old + n);
        if (ec) return self->Close();
        std::size_t begin = 0;
        for (;;) {
          const auto end = self->in.find('\n', begin);
          if (end == std::string::npos) break;
          // The view points into in, which the erase below changes, so HandleLine must copy what
          // it keeps.
          self->HandleLine(std::string_view(self->in).substr(begin, end - begin));
          begin = end + 1;
        }
        self->in.erase(0, begin);
        if (self->in.size() > kMaxLine) return self->Close();
        self->Read();
      });
}

// Commands are told apart by the exact start of the line, so "cmd" must come first and without
// spaces. Other lines are ignored, as is a second join from the same member.
void RelayMember::HandleLine(std::string_view line) {
  if (line.starts_with("{\"cmd\":12,")) {
    // {"cmd":12,"Data":{"m":{"0":{...}}}}: keep the playfield object as it came.
    const auto at = line.find("{\"0\":");
    // The key found is 5 characters long, and the last 3 characters are the braces that close "m",
    // "Data" and the line itself. What lies between is the playfield.
    if (at != std::string_view::npos && line.size() >= at + 5 + 3) {
      playfield.assign(line.substr(at + 5, line.size() - (at + 5) - 3));
    }
  } else if (line.starts_with("{\"cmd\":2,")) {
    std::string pong(line);
    // Index 7 is the digit after {"cmd": and the rest goes back unchanged. The line feed was cut
    // off by Read, so it is added again.
    pong[7] = '3';
    pong += '\n';
    Send(std::make_shared<const std::string>(std::move(pong)));
  } else if (line.starts_with("{\"cmd\":13,")) {
    if (!group || group->members.size() < 2) return;
    const auto lines = NumberAfter(line, "\"l\":");
    // number counts from 1, so used as an index from 0 it names the next member: in a group of 4,
    // member 1 sends to member 2, and member 4 wraps round to member 1.
    const auto& to = group->members[std::size_t(number) % group->members.size()];
    to->Send(std::make_shared<const std::string>(
        fmt::format("{{\"cmd\":14,\"Data\":{{\"l\":{}}}}}\n", lines)));
  } else if (line.starts_with("{\"cmd\":11,")) {
    over = true;
    if (group) group->GameOver();
  } else if (line.starts_with("{\"cmd\":7,") && !group) {
    const auto id = NumberAfter(line, "\"g\":");
    auto& g = (*groups)[id];
    if (!g) g = std::make_shared<RelayGroup>(*relay_io);
    group = g;
    g->members.push_back(shared_from_this());
    number = int(g->members.size());
    Send(std::make_shared<const std::string>(
        fmt::format("{{\"cmd\":7,\"Data\":{{\"p\":{},\"l\":{{\"ID\":0}}}}}}\n", number)));
    // The join line may name the group's size; without it the size given to RunRelay holds.
    // Members who join after the start do not trigger another one.
    const auto size = NumberAfter(line, "\"pl\":");
    if (!g->started && std::int64_t(g->members.size()) >= (size > 0 ? size : group_size_setting)) {
      g->Start();
    }
  }
}

// Each accept starts the next, also after a failed one, until the operation is aborted. The
// acceptor is held by reference, so it must outlive io.run().
template <typename Acceptor>
void Accept(Acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, auto socket) {
    if (!ec) {
      if constexpr (std::is_same_v<decltype(socket), asio::ip::tcp::socket>) {
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      }
      // Until it joins a group, the member is kept alive by its pending read or write alone.
      std::make_shared<RelayMember>(Socket(std::move(socket)))->Read();
    }
    if (ec == asio::error::operation_aborted) return;
    Accept(acceptor);
  });
}

}  // namespace

int RunRelay(const std::string& address, int group_size) {
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  relay_io = &io;
  std::map<std::int64_t, std::shared_ptr<RelayGroup>> all;
  groups = &all;
  group_size_setting = std::max(group_size, 1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  const auto target = game::NetworkAndAddress(address);
  try {
    if (target.network == "unix") {
      ::unlink(target.address.c_str());
      // Binding fails where a socket file already exists, hence the unlink before it.
      asio::local::stream_protocol::acceptor acceptor(
          io, asio::local::stream_protocol::endpoint(target.address));
      Accept(acceptor);
      io.run();
    } else {
      const auto split = SplitHostPort(target.address, PortUse::kListen);
      if (!split) {
        std::fprintf(stderr, "relay: %s: %s\n", target.address.c_str(),
                     split.error().What().c_str());
        return 1;
      }
      // An empty host listens on all IPv4 addresses. make_address takes numeric addresses and
      // throws on anything else, which ends in status 1 below, as does a failed bind.
      const auto host = split->host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                            : asio::ip::make_address(split->host);
      asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(host, split->port));
      Accept(acceptor);
      io.run();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace quadrel::load
