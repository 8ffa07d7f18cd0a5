/*
 * Reports a game server's state to the Agones sidecar over HTTP, and sends health beats only while
 * the program's threads respond. The public methods merely record what is wanted under the mutex
 * and wake a worker thread; the worker compares wanted with sent and makes one call at a time. The
 * mutex is released during each call, so callers do not wait for the network. HealthBeat is
 * separate: its timer runs a beat callback, then posts a probe to each watched clock, and skips
 * beats while a probe is unanswered.
 */
#include "pkg/fleet/agones.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>

#include "pkg/fleet/backoff.h"

namespace quadrel::fleet {

// Null and empty both mean the default port. Anything else must be a whole number from 1 to 65535
// with nothing after it, so "80x" is an error rather than port 80.
std::expected<int, Error> SidecarPort(const char* env_value) {
  if (env_value == nullptr || *env_value == '\0') return kDefaultSidecarPort;
  std::string_view text(env_value);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::unexpected(Error{fmt::format("invalid AGONES_SDK_HTTP_PORT {:?}", text)});
  }
  return port;
}

AgonesClient::AgonesClient(AgonesSettings settings) : settings_(std::move(settings)) {
  thread_ = std::thread([this] { Run(); });
}

// The worker sees the flag once any call in progress returns, and wishes not yet sent are dropped.
// Joining here keeps the members alive for as long as the thread uses them.
AgonesClient::~AgonesClient() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void AgonesClient::Ready() {
  {
    std::lock_guard lock(mu_);
    ready_wanted_ = true;
  }
  cv_.notify_all();
}

void AgonesClient::Health() {
  {
    std::lock_guard lock(mu_);
    health_wanted_ = true;
  }
  cv_.notify_all();
}

// Only the latest count is kept: if 3, 4 and 5 are set during one call, just 5 is sent afterwards.
void AgonesClient::SetPlayers(std::int64_t count) {
  {
    std::lock_guard lock(mu_);
    players_wanted_ = count;
  }
  cv_.notify_all();
}

void AgonesClient::SetAllocated(bool allocated) {
  {
    std::lock_guard lock(mu_);
    allocated_wanted_ = allocated;
  }
  cv_.notify_all();
}

// True means the sidecar answered, even with a refusal; false means the time ran out first. The
// wait releases the mutex, which the worker needs to make progress.
bool AgonesClient::Shutdown(clock::Duration timeout) {
  std::unique_lock lock(mu_);
  shutdown_wanted_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, timeout, [&] { return shutdown_done_; });
}

// The caller passes the flag that belongs to the message, so each kind of message is silenced on
// its own.
void AgonesClient::LogOnce(bool& logged, std::string line) {
  if (logged) return;
  logged = true;
  if (settings_.log) settings_.log(std::move(line));
}

// Runs without the mutex. No response or a 5xx status means trying again, 2xx means done, and any
// other status is a refusal, which is logged.
AgonesClient::Outcome AgonesClient::Call(std::string_view method, const std::string& path,
                                         const std::string& body) {
  ++attempts_;
  httplib::Client cli(settings_.host, settings_.port);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(settings_.request_timeout);
  // The timeout is split into whole seconds and the remaining microseconds: 1500 ms become 1 and
  // 500000.
  cli.set_connection_timeout(std::chrono::duration_cast<std::chrono::seconds>(us).count(),
                             us.count() % 1000000);
  cli.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(us).count(),
                       us.count() % 1000000);
  cli.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(us).count(),
                        us.count() % 1000000);
  httplib::Result res = method == "PATCH" ? cli.Patch(path, body, "application/json")
                                          : cli.Post(path, body, "application/json");
  if (!res) {
    LogOnce(unreachable_logged_,
            fmt::format("Agones sidecar unreachable at {}:{} ({}); trying again", settings_.host,
                        settings_.port, httplib::to_string(res.error())));
    return Outcome::Retry;
  }
  // Any response ends the outage, so a later one is logged afresh.
  unreachable_logged_ = false;
  if (res->status >= 200 && res->status < 300) return Outcome::Done;
  if (res->status >= 500) return Outcome::Retry;
  if (settings_.log) {
    settings_.log(
        fmt::format("Agones sidecar refused {} {}: status {}", method, path, res->status));
  }
  return Outcome::Refused;
}

void AgonesClient::Run() {
  Backoff backoff(settings_.retry_first, settings_.retry_most);
  const std::string counter_path = "/v1beta1/counters/" + settings_.counter;
  std::unique_lock lock(mu_);
  for (;;) {
    // Each clause matches a branch below; a clause without a branch to settle it would make the
    // loop spin. An allocation change waits until the first ready call has succeeded.
    cv_.wait(lock, [&] {
      return stopping_ || (shutdown_wanted_ && !shutdown_done_) ||
             (ready_wanted_ && !ready_done_) || health_wanted_ ||
             (players_wanted_ && players_wanted_ != players_sent_) ||
             (ready_done_ && allocated_wanted_ != allocated_sent_);
    });
    if (stopping_) return;
    Outcome outcome;
    if (shutdown_wanted_ && !shutdown_done_) {
      lock.unlock();
      outcome = Call("POST", "/shutdown", "{}");
      lock.lock();
      // A refusal counts as finished too, so a caller blocked in Shutdown is released instead of
      // waiting for its timeout.
      if (outcome != Outcome::Retry) shutdown_done_ = true;
      if (outcome != Outcome::Retry) cv_.notify_all();
    } else if (ready_wanted_ && !ready_done_) {
      lock.unlock();
      outcome = Call("POST", "/ready", "{}");
      lock.lock();
      if (outcome == Outcome::Done) ready_done_ = true;
      // Unlike the other calls, a refused ready is repeated after a delay, because allocation
      // changes depend on it.
      if (outcome == Outcome::Refused) outcome = Outcome::Retry;
    } else if (ready_done_ && allocated_wanted_ != allocated_sent_) {
      // Copied because the wish may change during the call. Recording the copy as sent leaves a
      // newer wish different, so the next pass sends it.
      const bool want = allocated_wanted_;
      lock.unlock();
      // Ready again takes an allocated game server back into the buffer.
      outcome = Call("POST", want ? "/allocate" : "/ready", "{}");
      lock.lock();
      if (outcome != Outcome::Retry) allocated_sent_ = want;
    } else if (health_wanted_) {
      // Cleared before the call, so a beat requested while the call runs is kept for another pass.
      health_wanted_ = false;
      lock.unlock();
      outcome = Call("POST", "/health", "{}");
      lock.lock();
      if (outcome == Outcome::Done) ++health_sent_;
      // Never retried: the next beat asks again.
      if (outcome == Outcome::Retry) outcome = Outcome::Done;
    } else {
      const std::int64_t count = *players_wanted_;
      lock.unlock();
      outcome = Call("PATCH", counter_path, fmt::format("{{\"count\":\"{}\"}}", count));
      lock.lock();
      if (outcome == Outcome::Refused) {
        LogOnce(counter_refused_logged_,
                fmt::format("the game server has no counter {:?}: add it to the Fleet's "
                            "counters to see players there",
                            settings_.counter));
      }
      // A refused count is marked as sent, so nothing more goes out until the number changes.
      if (outcome != Outcome::Retry) players_sent_ = count;
    }
    if (outcome == Outcome::Retry) {
      // The predicate watches only stopping_, so new wishes do not cut the retry delay short.
      cv_.wait_for(lock, backoff.Failed(), [&] { return stopping_; });
    } else {
      backoff.Succeeded();
    }
  }
}

std::shared_ptr<HealthBeat> HealthBeat::Start(std::shared_ptr<clock::Clock> ticker,
                                              std::vector<std::shared_ptr<clock::Clock>> probes,
                                              clock::Duration period, std::function<void()> beat) {
  auto h = std::make_shared<HealthBeat>(ticker, std::move(probes), std::move(beat));
  // Held until timer_ is stored, so a Tick on another thread cannot get past its own lock before
  // that.
  std::lock_guard lock(h->mu_);
  // The weak pointer keeps the timer from extending the object's life; a tick after its
  // destruction does nothing.
  h->timer_ = ticker->RunEvery(period, [weak = std::weak_ptr<HealthBeat>(h)] {
    if (auto self = weak.lock()) self->Tick();
  });
  return h;
}

HealthBeat::HealthBeat(std::shared_ptr<clock::Clock> ticker,
                       std::vector<std::shared_ptr<clock::Clock>> probes,
                       std::function<void()> beat)
    : ticker_(std::move(ticker)), probes_(std::move(probes)), beat_(std::move(beat)) {}

void HealthBeat::Stop() {
  clock::TimerId timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The exchange hands the timer id to one caller only, so a second Stop passes kNoTimer.
    timer = std::exchange(timer_, clock::kNoTimer);
  }
  ticker_->Cancel(timer);
}

void HealthBeat::Tick() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || outstanding_ > 0) return;  // a thread has not come round since
    // Set to the full number before anything is posted, so an early answer cannot take the count
    // below zero. With two probes and one stuck thread it stays at 1, and the following ticks
    // return without a beat.
    outstanding_ = probes_.size();
  }
  // Called without the mutex, so the callback may itself call Stop without locking it twice.
  beat_();
  for (const auto& p : probes_) {
    p->Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        --self->outstanding_;
      }
    });
  }
}

}  // namespace quadrel::fleet
