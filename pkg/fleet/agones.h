#pragma once
// The Agones SDK sidecar, through its REST gateway on http://localhost:$AGONES_SDK_HTTP_PORT:
// POST /ready, POST /health, POST /allocate, PATCH /v1beta1/counters/<name> with {"count":"N"}
// (Agones's JSON writes 64-bit integers as texts) and POST /shutdown, each with a JSON body.
//
// The sidecar may start after the server and may be briefly away: Ready, the counter and
// Shutdown are retried with back-off until they succeed (a refusal other than a server
// error is logged once and not retried: asking again would not change the answer). A
// health ping is never retried or queued behind another: the next beat sends a fresh one,
// and a server that stopped beating must look unhealthy. All HTTP runs on the client's own
// thread; the calls below only hand work over.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"

namespace quadrel::fleet {

inline constexpr int kDefaultSidecarPort = 9358;

// The port in AGONES_SDK_HTTP_PORT's value: empty or unset gives the default.
std::expected<int, Error> SidecarPort(const char* env_value);

struct AgonesSettings {
  std::string host = "localhost";
  int port = kDefaultSidecarPort;
  clock::Duration request_timeout = std::chrono::seconds(2);
  clock::Duration retry_first = std::chrono::milliseconds(200);
  clock::Duration retry_most = std::chrono::seconds(2);
  std::string counter = "players";
  std::function<void(std::string)> log{};
};

class AgonesClient {
 public:
  explicit AgonesClient(AgonesSettings settings);
  // Ends the thread; what has not been sent by then is dropped.
  ~AgonesClient();
  AgonesClient(const AgonesClient&) = delete;
  AgonesClient& operator=(const AgonesClient&) = delete;

  // Marks the game server Ready, once.
  void Ready();
  // One health ping, unless one is still on its way.
  void Health();
  // The players counter: the latest value is sent, earlier ones that were not sent yet are
  // skipped.
  void SetPlayers(std::int64_t count);
  // Allocated while the instance holds players, Ready again when it holds none, so that a
  // buffer autoscaler counts the instances in use and never scales them away. Sent once
  // Ready has been; the latest wish wins.
  void SetAllocated(bool allocated);
  // Asks the sidecar to shut the game server down and waits for its answer, up to
  // `timeout`. True once the sidecar took it.
  bool Shutdown(clock::Duration timeout);

  bool IsReady() const { return ready_done_.load(); }
  // Requests made so far, answered or not (for tests and the debug page).
  std::uint64_t Attempts() const { return attempts_.load(); }
  std::uint64_t HealthSent() const { return health_sent_.load(); }

 private:
  enum class Outcome { Done, Retry, Refused };
  void Run();
  Outcome Call(std::string_view method, const std::string& path, const std::string& body);
  void LogOnce(bool& logged, std::string line);

  const AgonesSettings settings_;
  std::atomic<bool> ready_done_{false};
  std::atomic<std::uint64_t> attempts_{0};
  std::atomic<std::uint64_t> health_sent_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool ready_wanted_ = false;
  bool health_wanted_ = false;
  std::optional<std::int64_t> players_wanted_;
  std::optional<std::int64_t> players_sent_;
  bool allocated_wanted_ = false;
  bool allocated_sent_ = false;
  bool shutdown_wanted_ = false;
  bool shutdown_done_ = false;

  // The worker's own.
  bool unreachable_logged_ = false;
  bool counter_refused_logged_ = false;

  std::thread thread_;
};

// Beats only while every io thread still runs its work: each period, on `ticker`, a probe
// is posted to each of `probes` (one clock per io thread); `beat` is called at a tick only
// when every probe of the previous tick has run. A stalled thread (or a stalled ticker)
// stops the beats; they resume once it runs again.
class HealthBeat : public std::enable_shared_from_this<HealthBeat> {
 public:
  static std::shared_ptr<HealthBeat> Start(std::shared_ptr<clock::Clock> ticker,
                                           std::vector<std::shared_ptr<clock::Clock>> probes,
                                           clock::Duration period, std::function<void()> beat);
  void Stop();

  HealthBeat(std::shared_ptr<clock::Clock> ticker,
             std::vector<std::shared_ptr<clock::Clock>> probes, std::function<void()> beat);

 private:
  void Tick();

  std::shared_ptr<clock::Clock> ticker_;
  std::vector<std::shared_ptr<clock::Clock>> probes_;
  std::function<void()> beat_;
  std::mutex mu_;
  clock::TimerId timer_ = clock::kNoTimer;
  std::size_t outstanding_ = 0;
  bool stopped_ = false;
};

}  // namespace quadrel::fleet
