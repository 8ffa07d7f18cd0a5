/*
 * Records matches to files without making the games wait for the disk. Callbacks running under a
 * game's lock turn events into Items and queue them under mu_; a writer thread swaps the whole
 * queue out and applies the items in order, with one file per match. An id taken at the match's
 * start ties its items to that file. The end line is held back until the next distribution or the
 * close. Flush waits on the writer's count of handled items, and Stop joins the thread.
 */
#include "pkg/server/match_recorder.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "pkg/game/game.h"
#include "pkg/wire/rfc3339.h"

namespace quadrel::game {

struct MatchRecorder::Item {
  enum Kind { kOpen, kText, kLines, kFinish, kAbandon };
  Item(Kind k, std::uint64_t match, std::string body = {})
      : kind(k), id(match), text(std::move(body)) {}
  Kind kind = kText;
  std::uint64_t id = 0;
  std::string name;  // kOpen: the file's name without its suffix
  std::string text;  // kOpen: the header; kText: a line; kFinish: the end line
  std::int64_t t = 0;
  std::vector<std::shared_ptr<const std::string>> lines;  // kLines: as the players got them
  std::size_t bytes = 0;                                  // counted against the queue's bound

  std::size_t Bytes() const {
    // Shared lines are charged at full length, since a queued item keeps their text alive.
    std::size_t n = sizeof(Item) + name.size() + text.size();
    for (const auto& l : lines) n += l->size() + 24;
    return n;
  }
};

namespace {

// 20270102T133500.123Z: sorts as the time does.
std::string FileStamp(clock::WallTime t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Whole seconds feed the calendar fields and the rest the suffix: 5123 ms gives second 5 and
  // .123.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace

std::expected<std::shared_ptr<MatchRecorder>, Error> MatchRecorder::Start(
    RecorderOptions options, std::shared_ptr<clock::Clock> clock, LogSink log) {
  auto dir = replay::RecordingDir::Open(options.dir, options.cap);
  if (!dir) return std::unexpected(Wrap("failed to open the recording directory: {}", dir.error()));
  auto r = std::make_shared<MatchRecorder>(PassKey{}, std::move(options), std::move(*dir),
                                           std::move(clock), std::move(log));
  return r;
}

MatchRecorder::MatchRecorder(PassKey, RecorderOptions options, replay::RecordingDir dir,
                             std::shared_ptr<clock::Clock> clock, LogSink log)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      dir_(std::move(dir)) {
  if (dir_.Swept() > 0 && log_) {
    log_(fmt::format("Recordings: removed {} unfinished files of an earlier run from {}",
                     dir_.Swept(), dir_.Dir().string()));
  }
  // The directory may hold more than a smaller cap allows now.
  figures_.removed += dir_.Trim(0).size();
  figures_.bytes = dir_.TotalBytes();
  figures_.files = dir_.Count();
  figures_.recent = dir_.Recent(kRecentShown);
  // Started last: the thread uses the members at once, and the figures above are set without mu_
  // because no other thread runs here yet.
  writer_ = std::thread([this] { WriterLoop(); });
}

MatchRecorder::~MatchRecorder() { Stop(); }

// The abandons go behind what already waits, so the writer drains it all before leaving. Setting
// stopping_ and clearing running_ under one lock keeps later callbacks from queuing more. A second
// call finds no match to abandon and no thread to join.
void MatchRecorder::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Unfinished matches leave nothing behind.
    for (auto& [game, r] : running_) {
      if (r.id == 0) continue;
      queue_.push_back(Item(Item::kAbandon, r.id));
      ++pushed_;
    }
    running_.clear();
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void MatchRecorder::Flush() {
  std::unique_lock lock(mu_);
  // Both counters run over the recorder's whole life, so items queued later do not raise the
  // target: with 10 pushed and 7 handled, the wait ends once handled_ reaches 10.
  const std::uint64_t target = pushed_;
  flush_to_ = std::max(flush_to_, target);
  wake_.notify_one();
  idle_.wait(lock, [&] { return handled_ >= target; });
}

RecorderFigures MatchRecorder::Figures() {
  std::lock_guard lock(mu_);
  return figures_;
}

std::int64_t MatchRecorder::SinceStart(const Running& r) const {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - r.start).count());
}

// Finish and abandon items skip the bound, because without them the writer would keep the match's
// file open. Other items must fit whole: with a bound of 4096 and 4000 bytes waiting, one of 200
// is refused.
bool MatchRecorder::PushL(Running& r, Item item) {
  const std::size_t bytes = item.Bytes();
  const bool control = item.kind == Item::kFinish || item.kind == Item::kAbandon;
  if (!control && queued_bytes_ + bytes > options_.queue_bytes) {
    // The disk is that far behind: this match goes, the game does not wait.
    if (log_) {
      log_(fmt::format("Recordings: the match of game {} is dropped: {} bytes wait for the disk",
                       r.game_id, queued_bytes_));
    }
    queue_.push_back(Item(Item::kAbandon, r.id));
    ++pushed_;
    ++figures_.dropped;
    // Ids start at 1, so 0 marks a dropped match. Its entry stays in running_, and the callbacks
    // skip it until it is closed or a new match starts.
    r.id = 0;
    wake_.notify_one();
    return false;
  }
  queued_bytes_ += bytes;
  item.bytes = control ? 0 : bytes;
  queue_.push_back(std::move(item));
  ++pushed_;
  // The writer takes what waits every kWriterPeriod: a wake-up per line would cost the io
  // threads a system call each, and the writer a batch of one.
  if (queued_bytes_ >= options_.queue_bytes / 8) wake_.notify_one();
  return true;
}

void MatchRecorder::MatchStartedL(const Game& game) {
  game.AssertHeld();
  if (game.Local) return;  // practice games are nobody's to watch
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // A leftover match is closed first: overwriting its id would lose the means to end its file.
  // Erasing the entry also resets ended and end_line.
  if (running_.contains(&game)) CloseL(game, false);
  Running& r = running_[&game];
  r.id = next_id_++;
  r.start = game.TimeStarted;
  r.game_id = game.ID;
  replay::Header h;
  h.seed = game.Seed;
  h.game = game.ID;
  h.name = game.Name;
  const auto wall = clock_->WallNow();
  h.started = FormatRFC3339(wall);
  for (const auto& [id, p] : game.Players) h.players.push_back({id, p->Name});
  Item open(Item::kOpen, r.id, replay::HeaderLine(h));
  // The id keeps names apart when one game starts twice within a millisecond.
  open.name = fmt::format("match-{}-g{}-{}", FileStamp(wall), game.ID, r.id);
  PushL(r, std::move(open));
}

// Queues pointers to the encoded lines, so no text is copied under the locks, and gives the lines
// of one distribution a single time.
void MatchRecorder::PlayfieldsSentL(const Game& game, const std::vector<EncodedCommand>& lines) {
  game.AssertHeld();
  std::lock_guard lock(mu_);
  auto it = running_.find(&game);
  if (it == running_.end() || it->second.id == 0) return;
  Running& r = it->second;
  Item item(Item::kLines, r.id);
  item.t = SinceStart(r);
  item.lines.reserve(lines.size());
  for (const auto& l : lines) item.lines.push_back(l.line);
  if (!PushL(r, std::move(item))) return;
  // The end was held for this distribution, so it follows it in the file. With the entry erased, a
  // later MatchClosedL finds nothing to do.
  if (r.ended) {
    PushL(r, Item(Item::kFinish, r.id, std::move(r.end_line)));
    running_.erase(it);
  }
}

void MatchRecorder::GarbageRoutedL(const Game& game, std::int32_t from, std::int32_t to,
                                   std::int64_t lines) {
  game.AssertHeld();
  std::lock_guard lock(mu_);
  auto it = running_.find(&game);
  if (it == running_.end() || it->second.id == 0 || it->second.ended) return;
  Running& r = it->second;
  PushL(r, Item(Item::kText, r.id,
                replay::GarbageLine({.t = SinceStart(r), .from = from, .to = to, .lines = lines})));
}

void MatchRecorder::MatchEndedL(const Game& game, std::string_view winner) {
  game.AssertHeld();
  std::lock_guard lock(mu_);
  auto it = running_.find(&game);
  if (it == running_.end() || it->second.id == 0) return;
  Running& r = it->second;
  replay::End end;
  end.t = SinceStart(r);
  end.winner = std::string(winner);
  for (const auto& [id, p] : game.Players)
    end.players.push_back({id, p->Name, p->totalGarbageSent, p->totalGarbageReceived});
  // The order of the server's results: fewest rows sent first.
  std::stable_sort(end.players.begin(), end.players.end(),
                   [](const auto& a, const auto& b) { return a.sent < b.sent; });
  r.end_line = replay::EndLine(end);
  r.ended = true;
}

void MatchRecorder::MatchClosedL(const Game& game) {
  game.AssertHeld();
  std::lock_guard lock(mu_);
  CloseL(game, true);
}

// finish matters only for an ended match: true keeps it, false abandons it. A match without an end
// is abandoned either way, and a dropped one just loses its entry.
void MatchRecorder::CloseL(const Game& game, bool finish) {
  auto it = running_.find(&game);
  if (it == running_.end()) return;
  Running& r = it->second;
  if (r.id != 0) {
    if (finish && r.ended) {
      // Ended, but no distribution came after (everyone left at once).
      PushL(r, Item(Item::kFinish, r.id, std::move(r.end_line)));
    } else {
      PushL(r, Item(Item::kAbandon, r.id));
      ++figures_.abandoned;
    }
  }
  running_.erase(it);
}

void MatchRecorder::WriterLoop() {
  std::deque<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // After kWriterPeriod the wait ends even if the condition is false, and what waits is taken.
      // The threshold matches PushL's, so its wake-up is not slept through.
      wake_.wait_for(lock, kWriterPeriod, [&] {
        return stopping_ || flush_to_ > handled_ || queued_bytes_ >= options_.queue_bytes / 8;
      });
      // Leaving only on an empty queue lets the items Stop queued be handled first.
      if (queue_.empty() && stopping_) break;
      if (queue_.empty()) continue;
      // batch is empty here, so queue_ is left empty and the items are handled without mu_ while
      // callbacks queue more.
      batch.swap(queue_);
    }
    if (options_.before_batch) options_.before_batch();
    std::size_t bytes = 0;
    for (Item& item : batch) {
      bytes += item.bytes;
      Handle(item);
    }
    const std::size_t n = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mu_);
      queued_bytes_ -= std::min(queued_bytes_, bytes);
      // Advanced only after the whole batch, so Flush cannot return while a write it waits for is
      // under way.
      handled_ += n;
    }
    idle_.notify_all();
  }
  files_.clear();  // abandons whatever never ended
  std::lock_guard lock(mu_);
  handled_ = pushed_;
  idle_.notify_all();
}

// Runs on the writer thread and takes mu_ only to touch figures_. fail destroys the match's file
// object, so callers return at once, must not hold mu_, and later items of that match find no file
// and are ignored.
void MatchRecorder::Handle(Item& item) {
  auto fail = [&](const Error& e) {
    if (auto it = files_.find(item.id); it != files_.end()) {
      open_bytes_ -= std::min(open_bytes_, it->second->Footprint());
      files_.erase(it);
    }
    if (log_) log_(fmt::format("Recordings: a match is dropped: {}", e.message));
    std::lock_guard lock(mu_);
    ++figures_.dropped;
  };
  if (item.kind == Item::kOpen) {
    auto f = replay::MatchFile::Create(dir_.Dir(), item.name, options_.gzip_level);
    if (!f) return fail(f.error());
    auto& slot = files_[item.id];
    slot = std::move(*f);
    if (auto e = slot->Append(item.text); !e) return fail(e.error());
    open_bytes_ += slot->Footprint();
    return;
  }
  auto it = files_.find(item.id);
  if (it == files_.end()) return;  // dropped already
  replay::MatchFile& f = *it->second;
  switch (item.kind) {
    case Item::kText: {
      const auto before = f.Footprint();
      if (auto e = f.Append(item.text); !e) return fail(e.error());
      open_bytes_ = open_bytes_ - before + f.Footprint();
      return;
    }
    case Item::kLines: {
      // The players' bytes as they are, between the line's head and tail: no copy.
      char head[replay::kUpdateHeadBytes];
      // One head serves the whole item, since its lines share item.t.
      const std::string_view h = replay::UpdateHead(head, item.t);
      for (const auto& l : item.lines) {
        std::string_view body = *l;
        if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        const std::string_view parts[] = {h, body, replay::kUpdateTail};
        const auto before = f.Footprint();
        if (auto e = f.Append(parts); !e) return fail(e.error());
        // A chunk written shrinks the footprint: what is on disk is compressed.
        open_bytes_ = open_bytes_ - before + f.Footprint();
      }
      return;
    }
    case Item::kAbandon:
      open_bytes_ -= std::min(open_bytes_, f.Footprint());
      files_.erase(it);
      return;
    case Item::kFinish: {
      open_bytes_ -= std::min(open_bytes_, f.Footprint());
      if (auto e = f.Append(item.text); !e) return fail(e.error());
      auto done = f.Finish();
      // Erased before done is checked, so fail then finds no file and only logs and counts the
      // drop.
      files_.erase(it);
      if (!done) return fail(done.error());
      // The matches still being written count against the cap too.
      const auto removed = dir_.Add(done->name, done->bytes, open_bytes_);
      std::lock_guard lock(mu_);
      ++figures_.finished;
      figures_.removed += removed.size();
      figures_.bytes = dir_.TotalBytes();
      figures_.files = dir_.Count();
      figures_.recent = dir_.Recent(kRecentShown);
      return;
    }
    case Item::kOpen:
      return;
  }
}

}  // namespace quadrel::game
