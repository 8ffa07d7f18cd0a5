/*
 * Turns server commands into a time left, words it as labels and draws one over a rendered
 * playfield. Observe updates the state and arms a timer through ArmL; each Tick arms the next one
 * and asks for a redraw, and the redraw reads the labels back. LeftL is the one place where the
 * time left is worked out, so labels and timer agree. Methods ending in L expect mu_ to be held by
 * the caller.
 */
#include "cmd/quadrel/countdown.h"

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/game/game.h"
#include "pkg/server/server.h"
#include "toolkit/markup.h"

namespace quadrel::client {

std::shared_ptr<MatchCountdown> MatchCountdown::Make(std::shared_ptr<clock::Clock> clock,
                                                     bool practice, std::function<void()> redraw) {
  // The private constructor rules out make_shared, and weak_from_this in ArmL needs a shared_ptr
  // as owner.
  return std::shared_ptr<MatchCountdown>(
      new MatchCountdown(std::move(clock), practice, std::move(redraw)));
}

MatchCountdown::MatchCountdown(std::shared_ptr<clock::Clock> clock, bool practice,
                               std::function<void()> redraw)
    : clock_(std::move(clock)), practice_(practice), redraw_(std::move(redraw)) {}

MatchCountdown::~MatchCountdown() { Stop(); }

void MatchCountdown::Observe(const game::GameCommandAny& c) {
  const clock::TimePoint now = clock_->Now();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Only a message with no positive player number counts as a notice, so a player who types the
    // same words in chat starts nothing.
    if (const auto* m = std::get_if<game::GameCommandMessage>(&c); m && m->Player <= 0) {
      if (m->Message == kStartingNotice) {
        start_ = now + game::kAutoStartDelay;
        has_start_ = true;
        restarting_ = false;
        changed = true;
      } else if (practice_ && m->Message == kPracticeOverNotice) {
        start_ = now + game::kPracticeRestartDelay;
        has_start_ = true;
        changed = true;
      }
    } else if (const auto* over = std::get_if<game::GameCommandGameOver>(&c)) {
      // An empty Winner is a single player's knock-out, which leaves the match running.
      if (!over->Winner.empty() && !practice_) {
        ended_ = now;
        restarting_ = true;
        has_start_ = false;
        changed = true;
      }
    } else if (const auto* roster = std::get_if<game::GameCommandUpdateGame>(&c)) {
      // The count is kept even when no countdown runs, because a later match end needs it.
      changed = players_ != roster->Players.size();
      players_ = roster->Players.size();
    } else if (std::holds_alternative<game::GameCommandStartGame>(c)) {
      changed = has_start_ || restarting_;
      has_start_ = false;
      restarting_ = false;
    }
    if (changed) ArmL(now);
  }
  // Called after mu_ is released: the callback may call Text, which locks the same mutex.
  if (changed && redraw_) redraw_();
}

clock::Duration MatchCountdown::LeftL(clock::TimePoint now) const {
  if (has_start_) return start_ - now;
  if (restarting_ && players_ >= 2) {
    // The server looks every step from the end; the first look with two players restarts.
    const auto step = game::kRestartInterval;
    // The division drops the part step: 10 s after the end with 7 s steps gives 1 + 1 = 2, so the
    // start is due at 14 s and 4 s are left. Exactly on a step, a full step is left.
    const auto steps = (now - ended_) / step + 1;
    return ended_ + steps * step - now;
  }
  return clock::Duration::zero();
}

std::vector<std::string> MatchCountdown::Labels() const {
  std::lock_guard lock(mu_);
  const clock::Duration left = LeftL(clock_->Now());
  if (left <= clock::Duration::zero()) return {};
  // Rounding up shows 2 for 1.001 s and 1 for anything from 1 s down to just above zero.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return {fmt::format("Next match in {}", seconds), fmt::format("Start in {}", seconds)};
}

std::string MatchCountdown::Text() const {
  auto labels = Labels();
  return labels.empty() ? std::string() : labels.front();
}

void MatchCountdown::ArmL(clock::TimePoint now) {
  if (tick_ != clock::kNoTimer) clock_->Cancel(std::exchange(tick_, clock::kNoTimer));
  const clock::Duration left = LeftL(now);
  if (stopped_ || left <= clock::Duration::zero()) return;
  // The number shown changes when the time left crosses a whole second.
  clock::Duration until = left % std::chrono::seconds(1);
  // With 1.4 s left the tick comes in 0.4 s, when the label drops from 2 to 1. On a whole second
  // the remainder is zero, so the next change is a full second away.
  if (until <= clock::Duration::zero()) until = std::chrono::seconds(1);
  // A weak pointer keeps a pending timer from prolonging the countdown's life.
  std::weak_ptr<MatchCountdown> weak = weak_from_this();
  tick_ = clock_->RunAfter(until, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

void MatchCountdown::Tick() {
  {
    std::lock_guard lock(mu_);
    // This timer has fired, so ArmL must not cancel its id.
    tick_ = clock::kNoTimer;
    if (stopped_) return;
    ArmL(clock_->Now());
  }
  if (redraw_) redraw_();
}

void MatchCountdown::Stop() {
  std::lock_guard lock(mu_);
  // Nothing clears this flag again; it also turns away a Tick that was waiting for the lock.
  stopped_ = true;
  has_start_ = restarting_ = false;
  if (tick_ != clock::kNoTimer) clock_->Cancel(std::exchange(tick_, clock::kNoTimer));
}

void OverlayPlayfieldLabel(std::string& playfield, const std::vector<std::string>& labels) {
  if (labels.empty()) return;
  std::vector<std::string_view> lines;
  std::string_view rest = playfield;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    lines.push_back(rest.substr(0, nl));
  lines.push_back(rest);
  // A frame line, the rows, a frame line, the name line.
  if (lines.size() < 4) return;
  // Three lines are not rows, so 23 lines hold 20 rows and middle is 1 + 20 / 2 = 11.
  const std::size_t middle = 1 + (lines.size() - 3) / 2;
  const std::string_view row = lines[middle];
  // Each row is the frame's left edge (ending with its reset tag), the cells, and the right
  // edge (its colour tag opens it).
  constexpr std::string_view kReset = "[-:-]";
  constexpr std::string_view kEdgeOpen = "[-:#";
  // The first reset tag and the last colour tag bound the cells, so tags between them do not
  // matter.
  const std::size_t left_end = row.find(kReset);
  const std::size_t right_start = row.rfind(kEdgeOpen);
  if (left_end == std::string_view::npos || right_start == std::string_view::npos ||
      right_start <= left_end)
    return;
  const std::string_view left = row.substr(0, left_end + kReset.size());
  const std::string_view right = row.substr(right_start);
  const int inner = toolkit::TextWidth(row) - toolkit::TextWidth(left) - toolkit::TextWidth(right);
  if (inner <= 0) return;
  std::string text = labels.back();
  for (const auto& label : labels) {
    if (toolkit::PlainWidth(label) <= inner) {
      text = label;
      break;
    }
  }
  // Cutting by bytes suits the ASCII labels made by Labels.
  if (toolkit::PlainWidth(text) > inner) text.resize(static_cast<std::size_t>(inner));
  const int width = toolkit::PlainWidth(text);
  // An odd spare column goes to the right: 15 columns in 20 leave 2 before and 3 after.
  const int before = (inner - width) / 2;
  std::string line(left);
  line.append(static_cast<std::size_t>(before), ' ');
  line += "[#ffffff]" + toolkit::Escape(text) + "[-]";
  line.append(static_cast<std::size_t>(inner - width - before), ' ');
  line += right;

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += i == middle ? std::string_view(line) : lines[i];
  }
  // The views in lines point into playfield, so it is replaced only once out is complete.
  playfield = std::move(out);
}

}  // namespace quadrel::client
