#pragma once
// The client's process-wide values and queues: one ClientState per process (tests make
// their own), handed by reference to the join loop, the shutdown task, input handling and
// the screens.
//
// Threads. The main task (join loop) and the shutdown task write the published values; the
// terminal application's thread reads them while it handles keys and renders. Every getter
// and setter here is safe from any thread: shared values are copied out under a mutex
// (a shared_ptr copy keeps a game, connection or server alive while the reader uses it),
// flags are atomics. Reading the joined game's players still goes through the game's own
// lock.
//
// Sessions. A session is the game the client is in or is joining, from the request that
// starts it to Leave game, the end of its link, or the next join: its number, whether it
// is practice, and the server. The join loop alone begins and ends sessions; the joined
// flag is set for the time of one.
//
// Queues. Nothing here makes the terminal application's thread wait:
// - join requests: a FIFO of at most kJoinQueueSize. RequestJoin waits while it is full and
//   is for other threads; the application's thread uses TryRequestJoin, which never waits
//   (a full queue refuses the request). The join loop's own events (a session's link ended,
//   the server put the player out) come from io threads through PostJoinEvent, which never
//   waits and is not bounded by the size (a session makes at most a few).
// - the shutdown request: a flag with one waiter (the shutdown task). RequestShutdown never
//   waits and may be called any number of times from any thread; the first call counts.
// - the redraw requests and the game log: sinks that never block (event::DrawSink,
//   game::LogSink), set once at start-up by the screens (their RedrawRequester and message
//   view).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keybinding/table.h"
#include "pkg/clock/clock.h"
#include "pkg/event/action.h"
#include "pkg/event/draw.h"
#include "pkg/log/log.h"
#include "toolkit/primitive.h"

namespace quadrel::game {
class Conn;
class Game;
class Server;
}  // namespace quadrel::game

namespace quadrel::client {

class GamePause;
class MatchCountdown;
class PracticeBots;
class PracticeWatch;

struct AppConfig;     // the configuration record, config.h
class ConfigFile;     // the file it is read from and written to, config.h
struct HeldKeyInput;  // the client's repeat of held keys, input.h

inline constexpr std::size_t kJoinQueueSize = 10;
inline constexpr std::string_view kDefaultNickname = "Anonymous";

// Join request game identifiers.
inline constexpr std::int32_t kJoinNewGame = -2;   // create a game from the new-game form
inline constexpr std::int32_t kJoinPractice = -1;  // any other negative value does the same
inline constexpr std::int32_t kJoinAnyGame = 0;    // the server picks an open game

// What a value of the join-request queue asks for.
enum class JoinKind {
  kJoin,   // start a session: join or create a game on the server, or practise
  kLeave,  // end the session (Leave game, or the server put the player out) and go back
  kEnded,  // the session's link has ended: go back
};

// One value of the join-request queue.
struct JoinRequest {
  // kJoinNewGame, another negative value (practice), or a game identifier (0: any).
  std::int32_t game_id = kJoinPractice;
  // kJoinNewGame only: the new-game form's texts as typed, copied on the terminal
  // application's thread when the request is made (widgets are never read elsewhere).
  // Initialised here so that a request made with the identifier alone is complete.
  std::string name{};
  std::string max_players{};
  std::string speed_limit{};
  JoinKind kind = JoinKind::kJoin;
  // kJoin: the game's speed limit as the player saw it listed (0: none, or not known).
  std::int32_t listed_speed_limit = 0;
  // kLeave and kEnded: the session meant (0 for kLeave: the current one), and what the
  // player is told on the way back (empty: nothing).
  std::uint64_t session = 0;
  std::string reason{};
  // Watch game_id (0: the busiest) instead of playing; for a game on the server only.
  bool watch = false;

  bool operator==(const JoinRequest&) const = default;
};

// Where the player goes when a session ends or a join fails.
struct LobbyReturn {
  bool practice = false;  // the title menu; else the game list of address
  std::string address{};
  std::string reason{};  // shown to the player; empty: nothing to tell

  bool operator==(const LobbyReturn&) const = default;
};

// The game the client is in or joining.
struct Session {
  std::uint64_t id = 0;  // 0: none
  bool practice = false;
  std::string address{};         // remote: the server
  std::int32_t speed_limit = 0;  // as listed when joined (0: none, or not known)

  bool operator==(const Session&) const = default;
};

// A key handler of the action handler table: gives nothing (key used) or the key back.
using ActionHandler = keybinding::Handler;
// By action name; looked up with the lower-cased name.
using ActionHandlerTable = keybinding::ActionHandlers;

class ClientState {
 public:
  ClientState();
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // --- Values set at start-up (and the nickname later by the settings form).
  std::string ServerAddress() const;
  void SetServerAddress(std::string address);
  int LogLevel() const { return log_level_.load(); }
  void SetLogLevel(int level) { log_level_.store(level); }
  bool FixedScale() const { return fixed_scale_.load(); }
  // --watch: choosing a game in the list watches it.
  bool WatchMode() const { return watch_mode_.load(); }
  void SetWatchMode(bool on) { watch_mode_.store(on); }
  void SetFixedScale(bool fixed) { fixed_scale_.store(fixed); }
  // The rendering scale --scale asked for (1 to 3), or 0 when the screen chooses it.
  int Scale() const { return scale_.load(); }
  void SetScale(int scale) { scale_.store(scale); }
  // "Anonymous" until set.
  std::string Nickname() const;
  void SetNickname(std::string name);
  // The --matrix text; taken (and cleared) by the first practice game.
  std::string TakeCustomMatrix();
  void SetCustomMatrix(std::string cells);

  // --- Values the join loop publishes.
  std::shared_ptr<game::Game> JoinedGame() const;
  void SetJoinedGame(std::shared_ptr<game::Game> game);
  std::shared_ptr<game::Conn> Connection() const;
  void SetConnection(std::shared_ptr<game::Conn> conn);
  std::shared_ptr<game::Server> PracticeServer() const;
  // Gives the server that was there (to be stopped by the caller).
  std::shared_ptr<game::Server> ExchangePracticeServer(std::shared_ptr<game::Server> server);
  // The bots playing against the player on the practice server; gives the ones that were
  // there (to be stopped by the caller).
  std::shared_ptr<PracticeBots> ExchangePracticeBots(std::shared_ptr<PracticeBots> bots);
  // The checks of the practice directory; gives the ones that were there (to be stopped by
  // the caller).
  std::shared_ptr<PracticeWatch> ExchangePracticeWatch(std::shared_ptr<PracticeWatch> watch);
  // The pause of a practice game played alone (pause.h); none for any other game. Set with
  // the joined game.
  std::shared_ptr<GamePause> Pause() const;
  void SetPause(std::shared_ptr<GamePause> pause);
  std::string PracticeDirectory() const;
  // Gives the directory that was recorded (empty: none).
  std::string ExchangePracticeDirectory(std::string dir);

  // --- Sessions (see the header comment). A copy of the current one (id 0: none).
  Session CurrentSession() const;
  // Makes s (its id is given here) the current session and sets the joined flag; gives the id.
  std::uint64_t BeginSession(Session s);
  // Ends session id if it is the current one (clears the joined flag); false otherwise.
  bool EndSession(std::uint64_t id);
  // Sets the joined game if session id is still the current one; false otherwise.
  bool PublishGame(std::uint64_t id, std::shared_ptr<game::Game> game);

  // The countdown to the session's next match start (countdown.h); null between sessions.
  std::shared_ptr<MatchCountdown> Countdown() const;
  // Gives the one that was there (to be stopped by the caller).
  std::shared_ptr<MatchCountdown> ExchangeCountdown(std::shared_ptr<MatchCountdown> countdown);

  // Set for the time of a session: the title offers Resume and Leave game.
  bool Joined() const { return joined_.load(); }
  void SetJoined() { joined_.store(true); }
  // True for the one caller that set the flag (and so stops the terminal application).
  bool MarkStopped() { return !stopped_.exchange(true); }
  bool Stopped() const { return stopped_.load(); }
  // The orderly shutdown and a fatal exit both end the process; the first to claim the end
  // finishes it, so a fatal exit that stops the application (whose end asks for the
  // shutdown) is not overtaken by an exit with status 0.
  bool ClaimExit() { return !exit_claimed_.exchange(true); }

  // --- Join-request queue (see the header comment).
  // Waits while the queue is full; false once the queue is closed.
  bool RequestJoin(JoinRequest request);
  // Never waits; false when the queue is full or closed.
  bool TryRequestJoin(JoinRequest request);
  // Waits for the next request; nullopt once the queue is closed and empty.
  std::optional<JoinRequest> NextJoin();
  // Ends NextJoin's wait; later requests are refused.
  void CloseJoins();
  std::size_t QueuedJoins() const;
  // The join loop's own events; never waits, whatever the queue holds (false once closed).
  bool PostJoinEvent(JoinRequest request);
  // Waits until ready() (true), or until a request is queued (false): the join loop waiting
  // for a result that a newer request makes moot (a closed queue has none to come). Events
  // about sessions other than the current one are dropped meanwhile. ready runs with the
  // queue's lock held; whoever makes it true calls NotifyJoinWaiter afterwards.
  bool WaitForJoinOr(const std::function<bool()>& ready);
  void NotifyJoinWaiter();

  // --- Shutdown request.
  void RequestShutdown();
  // Waits until RequestShutdown has been called.
  void WaitForShutdown();
  bool ShutdownRequested() const;

  // --- Sinks, set at start-up before any join; never block.
  // Asks for a redraw (redraw.h) through the draw sink, the screens' RedrawRequester. Empty
  // sink: dropped.
  void Redraw(event::DrawObject what) const;
  void SetDrawSink(event::DrawSink sink);
  event::DrawSink DrawSink() const;
  // Lines for the message view (any thread). Empty: dropped.
  void LogMessage(std::string line) const;
  void SetMessageSink(game::LogSink sink);
  game::LogSink MessageSink() const;

  // --- Tables and configuration, made at program start.
  // The key-binding table: its own lock guards it.
  std::shared_ptr<keybinding::Configuration> KeyBindings() const { return key_bindings_; }
  void SetKeyBindings(std::shared_ptr<keybinding::Configuration> table) {
    key_bindings_ = std::move(table);
  }
  // Filled once at program start, read-only afterwards.
  ActionHandlerTable& ActionHandlers() { return action_handlers_; }
  const ActionHandlerTable& ActionHandlers() const { return action_handlers_; }
  // Read and written by the main task at start-up, the settings screen on the application's
  // thread, and the shutdown task after the application has stopped: never at the same time.
  std::shared_ptr<AppConfig> Config() const { return config_; }
  void SetConfig(std::shared_ptr<AppConfig> config) { config_ = std::move(config); }
  std::string ConfigPath() const;
  void SetConfigPath(std::string path);
  // Writes the record's changes (Settings' Save, the exit); same rule as Config().
  std::shared_ptr<ConfigFile> ConfigStore() const { return config_file_; }
  void SetConfigStore(std::shared_ptr<ConfigFile> file) { config_file_ = std::move(file); }
  // The held keys' repeat, for the settings to change its values; same rule as Config().
  std::shared_ptr<HeldKeyInput> HeldKeys() const { return held_keys_; }
  void SetHeldKeys(std::shared_ptr<HeldKeyInput> held) { held_keys_ = std::move(held); }

  // "0.1.6".
  const std::string& Version() const { return version_; }

 private:
  mutable std::mutex mu_;  // guards the values below
  std::string server_address_;
  std::string nickname_{kDefaultNickname};
  std::string custom_matrix_;
  std::shared_ptr<game::Game> joined_game_;
  std::shared_ptr<game::Conn> conn_;
  std::shared_ptr<game::Server> practice_server_;
  std::shared_ptr<PracticeBots> practice_bots_;
  std::shared_ptr<PracticeWatch> practice_watch_;
  std::shared_ptr<GamePause> pause_;
  std::string practice_dir_;
  std::string config_path_;
  Session session_;
  std::shared_ptr<MatchCountdown> countdown_;
  std::uint64_t last_session_ = 0;
  event::DrawSink draw_;
  game::LogSink messages_;

  std::atomic<int> log_level_{game::kLogStandard};
  std::atomic<bool> fixed_scale_{false};
  std::atomic<bool> watch_mode_{false};
  std::atomic<int> scale_{0};
  std::atomic<bool> joined_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> exit_claimed_{false};

  mutable std::mutex join_mu_;
  std::condition_variable join_cv_;
  std::deque<JoinRequest> joins_;
  bool joins_closed_ = false;

  mutable std::mutex shutdown_mu_;
  std::condition_variable shutdown_cv_;
  bool shutdown_ = false;

  std::shared_ptr<keybinding::Configuration> key_bindings_;
  ActionHandlerTable action_handlers_;
  std::shared_ptr<AppConfig> config_;
  std::shared_ptr<ConfigFile> config_file_;
  std::shared_ptr<HeldKeyInput> held_keys_;
  const std::string version_;
};

}  // namespace quadrel::client
