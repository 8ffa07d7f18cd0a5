/*
 * Follows a configuration from its file to the key table and back. readConfig turns YAML into an
 * AppConfig, setKeyBinds fills in default bindings where there are none and binds the keys to
 * handlers, and saveConfig writes a whole file. ConfigFile sits on top for a running client: Read
 * comes first and sets what later Writes are compared with, so that a Write puts in just what this
 * client changed and leaves the rest of the file to its owner. The tests compare file contents
 * byte for byte and error messages mostly in full, so a change of wording or layout shows up here.
 */
#include "cmd/quadrel/config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "pkg/net/net_testing.h"

namespace quadrel::client {
namespace {

using game::testing::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about absence use exists or DirectoryEntries instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// code under test sees the full text. An existing file is cut to nothing first; a missing
// directory goes unreported.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Hidden names are listed too, so a temporary file left behind by a save shows up whatever it is
// called.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The iterator promises no order, and the callers compare with ElementsAre, which needs one.
  std::sort(names.begin(), names.end());
  return names;
}

// stat follows links, so for a link this is the mode of its target.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, leaving a number that can be compared with 0644 or 0755.
  return st.st_mode & 07777;
}

// Handlers for the six piece actions that record which action a key reached.
struct Actions {
  // Kept in the order the keys were captured, so a test can check the sequence and not just the
  // set.
  std::vector<std::string> fired;
  keybinding::ActionHandlers handlers;
  Actions() {
    for (auto action : event::PieceActions) {
      // The handlers hold a pointer to this object: it must outlive every table they are given to,
      // and a copy would still record into the original.
      handlers[std::string(action)] = [this, action](const term::KeyEvent&) {
        fired.emplace_back(action);
        // No event handed back means the key was used up. Capture then gives nullopt, while a key
        // without a binding comes back unchanged, which is how the tests tell the two apart.
        return std::optional<term::KeyEvent>();
      };
    }
  }
};

// Actions stand in the order of their names, because Input is a sorted map, while the keys of an
// action keep the order of their list.
const char kDefaultFile[] =
    "input:\n"
    "  hard-drop:\n  - Up\n  - k\n  - K\n"
    "  move-left:\n  - Left\n  - h\n  - H\n"
    "  move-right:\n  - Right\n  - l\n  - L\n"
    "  rotate-ccw:\n  - z\n  - Z\n"
    "  rotate-cw:\n  - x\n  - X\n"
    "  soft-drop:\n  - Down\n  - j\n  - J\n"
    "name: Anonymous\n";

TEST(SaveConfigTest, DefaultBindingsGiveTheDocumentedFile) {
  TempDir dir;
  // None of the directories a, b and quadrel exists yet; saveConfig has to make them.
  const std::string path = dir.Path("a/b/quadrel/config.yaml");
  AppConfig config;
  keybinding::Configuration table;
  Actions actions;
  // Has to run before the save: it puts the defaults into config.Input. Without it the file would
  // say "input: {}".
  ASSERT_TRUE(setKeyBinds(config, table, actions.handlers).has_value());
  ASSERT_TRUE(saveConfig(path, config, "Anonymous").has_value());

  EXPECT_EQ(ReadFile(path), kDefaultFile);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Worked out from the mask so that the test holds under any setting: 022 gives 0644, 077 gives
  // 0600.
  EXPECT_EQ(ModeOf(path), 0644 & ~mask);
  EXPECT_EQ(ModeOf(dir.Path("a/b/quadrel")), 0755 & ~mask);
  EXPECT_EQ(ModeOf(dir.Path("a")), 0755 & ~mask);
  EXPECT_THAT(DirectoryEntries(dir.Path("a/b/quadrel")), ::testing::ElementsAre("config.yaml"));

  AppConfig back;
  ASSERT_TRUE(readConfig(path, back).has_value());
  EXPECT_EQ(back, config);
  // The test never set config.Name; the name in the file is the one handed to saveConfig, so it is
  // checked by itself.
  EXPECT_EQ(back.Name, "Anonymous");
}

// Each text as saveConfig writes it, and read back unchanged.
TEST(SaveConfigTest, QuotesOnlyTextsAReaderWouldTakeForSomethingElse) {
  // The rows come in contrasting pairs. "a#b" stays plain because # starts a comment only after a
  // space, as in "a #b"; "Ctrl+[" stays plain because a bracket matters at the start, as in "[".
  // Words such as y, N and Off are quoted because YAML 1.1 readers take them for booleans. Control
  // characters, line separators and the byte-order mark are escaped, so they stay visible.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"Up", "Up"},
      {"Ctrl+Shift+PageUp", "Ctrl+Shift+PageUp"},
      {"+", "+"},
      {"Alt++", "Alt++"},
      {"Ctrl+[", "Ctrl+["},
      {"\\", "\\"},
      {"a#b", "a#b"},
      {"é", "é"},
      {"Jörg der Große", "Jörg der Große"},
      {"", "\"\""},
      {"1", "\"1\""},
      {"-1", "\"-1\""},
      {".5", "\".5\""},
      {"0x1f", "\"0x1f\""},
      {"2026-12-21", "\"2026-12-21\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"true", "\"true\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {".inf", "\".inf\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      {"-", "\"-\""},
      {"#", "\"#\""},
      {":", "\":\""},
      {"?", "\"?\""},
      {"[", "\"[\""},
      {"{", "\"{\""},
      {",", "\",\""},
      {"&", "\"&\""},
      {"*", "\"*\""},
      {"!", "\"!\""},
      {"|", "\"|\""},
      {">", "\">\""},
      {"%", "\"%\""},
      {"@", "\"@\""},
      {"`", "\"`\""},
      {"'", "\"'\""},
      {"\"", "\"\\\"\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"a:", "\"a:\""},
      {" a", "\" a\""},
      {"a ", "\"a \""},
      {"...", "\"...\""},
      {"\t", "\"\\t\""},
      {"a\nb", "\"a\\nb\""},
      {"\x7f", "\"\\x7F\""},
      {"\x01", "\"\\x01\""},
      {"\u0085", "\"\\u0085\""},
      {"\u2028", "\"\\u2028\""},
      {"\ufeff", "\"\\uFEFF\""},
  };
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AppConfig config;
    // The same text is used as a key name and as the nickname, so each row tries it both as a list
    // item and as a mapping value.
    config.Input["hard-drop"] = {c.text};
    ASSERT_TRUE(saveConfig(path, config, c.text).has_value());
    EXPECT_EQ(ReadFile(path),
              "input:\n  hard-drop:\n  - " + c.written + "\nname: " + c.written + "\n");
    // A new record for each row, so that nothing read in an earlier row can hide a value that was
    // not read back.
    AppConfig back;
    auto read = readConfig(path, back);
    ASSERT_TRUE(read.has_value()) << read.error().What();
    EXPECT_EQ(back, config);
  }
}

TEST(SaveConfigTest, CustomBindingsAndEmptyParts) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  AppConfig config;
  config.Input["hard-drop"] = {"Space", "Ctrl+A"};
  // The spelling is written as given, and it comes first in the file because capital letters sort
  // before small ones.
  config.Input["Move-Left"] = {"F1"};
  config.Input["rotate-cw"] = {};
  ASSERT_TRUE(saveConfig(path, config, "").has_value());
  EXPECT_EQ(ReadFile(path),
            "input:\n"
            "  Move-Left:\n  - F1\n"
            "  hard-drop:\n  - Space\n  - Ctrl+A\n"
            "  rotate-cw: []\n"
            "name: \"\"\n");
  AppConfig back;
  ASSERT_TRUE(readConfig(path, back).has_value());
  AppConfig lower = config;  // actions read back in lower case
  // The right side runs first, so the entry leaves the map under its old spelling before its list
  // is stored under the new one.
  lower.Input["move-left"] = lower.Input.extract("Move-Left").mapped();
  EXPECT_EQ(back, lower);

  // The assignment also empties back, which still holds the bindings read above. The save replaces
  // the whole file, so none of the earlier actions remain in it.
  ASSERT_TRUE(saveConfig(path, back = AppConfig{}, "x").has_value());
  EXPECT_EQ(ReadFile(path), "input: {}\nname: x\n");

  // An action too long for a key on its line (found by fuzzing) is written as an explicit key.
  const std::string long_action(1030, 'a');
  AppConfig long_config;
  long_config.Input[long_action] = {"Up"};
  // Sorts after the long action, which shows that the writer returns to the short form once the
  // explicit key is done.
  long_config.Input["zz"] = {};
  ASSERT_TRUE(saveConfig(path, long_config, "x").has_value());
  EXPECT_EQ(ReadFile(path), "input:\n  ? " + long_action + "\n  :\n  - Up\n  zz: []\nname: x\n");
  ASSERT_TRUE(readConfig(path, back).has_value());
  EXPECT_EQ(back, long_config);
}

// The byte 0xff occurs nowhere in UTF-8. The refusal must name the faulty part and leave the file
// that was already there untouched.
TEST(SaveConfigTest, TextThatIsNotUtf8CannotBeWritten) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, kDefaultFile);
  AppConfig config;
  config.Input["hard-drop"] = {"Up"};
  auto saved = saveConfig(path, config, "bad\xff");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().What(), "failed to marshal configuration: name is not valid UTF-8");
  EXPECT_EQ(ReadFile(path), kDefaultFile);
}

TEST(SaveConfigTest, KeepsPermissionsAndWritesThroughALink) {
  TempDir dir;
  const std::string real = dir.Path("dotfiles-config.yaml");
  const std::string link = dir.Path("config.yaml");
  WriteFile(real, "name: old\n");
  ::chmod(real.c_str(), 0600);
  // People keep their settings elsewhere and link to them. Putting a new file in place of the link
  // would cut that tie, so the save has to reach the target.
  std::filesystem::create_symlink(real, link);
  AppConfig config;
  ASSERT_TRUE(saveConfig(link, config, "new").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "input: {}\nname: new\n");
  // The mode of the existing file counts, not the 0644 a new file starts from, or a private file
  // would become readable by others.
  EXPECT_EQ(ModeOf(real), 0600u);
  EXPECT_THAT(DirectoryEntries(dir.Path("")),
              ::testing::ElementsAre("config.yaml", "dotfiles-config.yaml"));
}

// A write that fails part-way (here the file size limit, as a full disk would) leaves the
// old file whole and no temporary file behind.
TEST(SaveConfigTest, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, kDefaultFile);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The size limit applies to a whole process, and a lowered hard limit cannot be raised again
  // without privileges, so it is set in a child and the other tests keep running without it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end with _exit. Returning would run the remaining tests a second time and
  // destroy its copy of the TempDir while the parent still needs the directory.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // By default this signal kills the process. Ignored, it lets the write fail with EFBIG, which
    // is the "File too large" expected below.
    std::signal(SIGXFSZ, SIG_IGN);
    // In bytes, so the write breaks off in the second line: "input:" with its newline takes 7 and
    // "  hard-drop:" with its newline 13, which makes 20. The limit is for files and does not hold
    // back the pipe.
    struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    AppConfig config;
    config.Input["hard-drop"] = {"Up", "k", "K"};
    auto saved = saveConfig(path, config, "someone else");
    std::string message = saved ? "saved" : saved.error().What();
    // Expectations failing in the child would not count in the parent, so the outcome travels as
    // text and is checked there.
    ssize_t ignored = ::write(pipe_fds[1], message.data(), message.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[256];
  // Ends when read returns 0, which needs every write end closed: the parent's just above and the
  // child's by its exit. With the parent's still open this would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  // Collects the child and makes sure that it is done before the file and the directory are looked
  // at.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(message, "failed to write to " + path + ": File too large");
  EXPECT_EQ(ReadFile(path), kDefaultFile);
  EXPECT_THAT(DirectoryEntries(dir.Path("")), ::testing::ElementsAre("config.yaml"));
}

// A regular file stands where a directory is needed, so the path can be neither made nor opened.
// The message names the configuration path, not the part of it that is in the way.
TEST(SaveConfigTest, AnUnusableDirectoryIsAWriteError) {
  TempDir dir;
  WriteFile(dir.Path("file"), "x");
  const std::string path = dir.Path("file/quadrel/config.yaml");
  AppConfig config;
  auto saved = saveConfig(path, config, "x");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().What(), "failed to write to " + path + ": Not a directory");
}

TEST(ReadConfigTest, MissingFiles) {
  TempDir dir;
  AppConfig config;
  // A marker: if it is still there after a call, the call did not reset the record.
  config.Name = "kept";
  // Missing, or in a directory that is missing: nothing to read, nothing changed (the file
  // is made when it is first written).
  for (const std::string& path : {dir.Path("config.yaml"), dir.Path("no/such/config.yaml")}) {
    EXPECT_TRUE(readConfig(path, config).has_value()) << path;
    EXPECT_EQ(config.Name, "kept");
  }
  // A file used as a directory is an error and not a missing file: the system reports "Not a
  // directory" here, not "No such file or directory".
  WriteFile(dir.Path("file"), "x");
  auto not_dir = readConfig(dir.Path("file/config.yaml"), config);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().What(),
            "failed to read configuration: " + dir.Path("file/config.yaml") + ": Not a directory");
  // The empty name stands for the temporary directory itself.
  auto directory = readConfig(dir.Path(""), config);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().What(),
            "failed to read configuration: " + dir.Path("") + ": Is a directory");
  EXPECT_EQ(config.Name, "kept");
}

TEST(ReadConfigTest, AcceptedShapes) {
  const struct {
    std::string text;
    // Written in the order Input, Name, DasMs, ArrMs, SoftDropFactor, whatever the order in the
    // text: "arr-ms: 1000" before "das-ms: 0" still ends as 0, 1000. Scalars such as 1, true and
    // 42 are taken as texts, unknown keys are passed over, and an entry without a value gives an
    // empty list or an unset number.
    AppConfig want;
  } cases[] = {
      {"", {}},
      {"# nothing\n", {}},
      {"name: Bob\nother: [1, 2]\n", {{}, "Bob"}},
      {"input: {}\n", {}},
      {"input:\n  hard-drop:\n", {{{"hard-drop", {}}}, ""}},
      {"input: {Hard-Drop: [Up, 1, true, '']}\nname: 42\n",
       {{{"hard-drop", {"Up", "1", "true", ""}}}, "42"}},
      // Two spellings of one action add up, in the file's order.
      {"input:\n  hard-drop: [Up]\n  HARD-DROP: [k]\n", {{{"hard-drop", {"Up", "k"}}}, ""}},
      // Held keys.
      {"das-ms: 100\narr-ms: 0\nsoft-drop-factor: 40\n", {{}, "", 100, 0, 40}},
      {"arr-ms: 1000\ndas-ms: 0\nsoft-drop-factor: 1\n", {{}, "", 0, 1000, 1}},
      {"das-ms:\n", {}},
  };
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    AppConfig config;
    auto read = readConfig(path, config);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().What();
    EXPECT_EQ(config, c.want) << c.text;
  }
}

TEST(ReadConfigTest, RejectedFiles) {
  const struct {
    std::string text;
    // Comes without the common prefix, which the loop adds. Lines and columns count from 1 and
    // point at the faulty value: in "  hard-drop: Up" two spaces, ten characters and one more
    // space put Up at column 14. Both ends of the ranges are covered: 1000 is read above while
    // 1001 fails here, and the factor starts at 1, so 0 fails.
    std::string error;
  } cases[] = {
      {"input: [", "line 1, column 1: end of sequence flow not found"},
      {"name: \"abc", "line 1, column 11: illegal EOF in scalar"},
      {"a: b: c", "line 1, column 5: illegal map value"},
      {"- input\n- name\n",
       "line 1, column 1: the configuration must be a mapping, not a sequence"},
      {"just text\n", "line 1, column 1: the configuration must be a mapping, not a scalar"},
      {"input: [Up]\n",
       "line 1, column 8: input must be a mapping of actions to key names, not a sequence"},
      {"input:\n  hard-drop: Up\n",
       "line 2, column 14: the keys of hard-drop must be a sequence, not a scalar"},
      {"input:\n  hard-drop:\n  - [Up]\n",
       "line 3, column 5: a key name must be a text, not a sequence"},
      {"input:\n  [a]: [Up]\n", "line 2, column 3: an action must be a text, not a sequence"},
      {"name: {first: a}\n", "line 1, column 7: name must be a text, not a mapping"},
      {"name: \xff\n", "line 1, column 7: name is not valid UTF-8"},
      {"input:\n  hard-drop: [a\xfe]\n", "line 2, column 15: a key name is not valid UTF-8"},
      {"das-ms: -1\n", "line 1, column 9: das-ms must be a whole number from 0 to 1000"},
      {"das-ms: 1001\n", "line 1, column 9: das-ms must be a whole number from 0 to 1000"},
      {"arr-ms: fast\n", "line 1, column 9: arr-ms must be a whole number from 0 to 1000"},
      {"arr-ms: 3.5\n", "line 1, column 9: arr-ms must be a whole number from 0 to 1000"},
      {"arr-ms: [1]\n", "line 1, column 9: arr-ms must be a whole number from 0 to 1000"},
      {"soft-drop-factor: 0\n",
       "line 1, column 19: soft-drop-factor must be a whole number from 1 to 1000"},
  };
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    AppConfig config;
    config.Name = "kept";
    auto read = readConfig(path, config);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().What(), "failed to parse configuration: " + c.error) << c.text;
    // A file that is refused must leave the record usable with the name it had.
    EXPECT_EQ(config.Name, "kept");
  }
}

// XDG_CONFIG_HOME counts only when it is absolute, as the XDG rules ask; a relative or empty one
// falls back to .config under home. A slash at its end is not doubled, and with neither directory
// there is no path at all, given as an empty string.
TEST(DefaultConfigPathTest, XdgThenHome) {
  const struct {
    std::string xdg, home, want;
  } cases[] = {
      {"/x/conf", "/home/a", "/x/conf/quadrel/config.yaml"},
      {"/x/conf/", "/home/a", "/x/conf/quadrel/config.yaml"},
      {"", "/home/a", "/home/a/.config/quadrel/config.yaml"},
      {"relative", "/home/a", "/home/a/.config/quadrel/config.yaml"},
      {"", "", ""},
      {"/x", "", "/x/quadrel/config.yaml"},
  };
  for (const auto& c : cases) {
    // Both directories are passed in, so the test does not have to change the environment of the
    // process.
    EXPECT_EQ(DefaultConfigPathFor(c.xdg, c.home), c.want) << c.xdg << " " << c.home;
  }
}

TEST(SetKeyBindsTest, BindsEveryNameToItsAction) {
  const term::KeyEvent z{term::kKeyRune, U'z', 0};
  const term::KeyEvent up{term::kKeyUp, 0, 0};
  const term::KeyEvent space{term::kKeyRune, U' ', 0};

  // No entries: the defaults.
  {
    AppConfig config;
    keybinding::Configuration table;
    Actions actions;
    ASSERT_TRUE(setKeyBinds(config, table, actions.handlers).has_value());
    // The defaults are stored in the record as well as in the table, so the caller can show,
    // change and save them.
    EXPECT_EQ(config.Input, DefaultKeyBinds());
    EXPECT_EQ(table.Capture(z), std::nullopt);
    EXPECT_EQ(table.Capture(up), std::nullopt);
    EXPECT_EQ(table.Capture(space), space);
    // The order is that of the Capture calls: z first, then Up. Space reached no handler.
    EXPECT_THAT(actions.fired, ::testing::ElementsAre("rotate-ccw", "hard-drop"));
  }
  // Only hard-drop given (in any case): the other actions get no keys.
  {
    AppConfig config;
    // Key names, like actions, are matched whatever their case: "space" binds the same key as
    // "Space".
    config.Input["Hard-Drop"] = {"space"};
    keybinding::Configuration table;
    Actions actions;
    ASSERT_TRUE(setKeyBinds(config, table, actions.handlers).has_value());
    EXPECT_EQ(table.Capture(space), std::nullopt);
    EXPECT_EQ(table.Capture(z), z);
    EXPECT_EQ(table.Capture(up), up);
    EXPECT_THAT(actions.fired, ::testing::ElementsAre("hard-drop"));
  }
}

TEST(SetKeyBindsTest, Errors) {
  const struct {
    std::map<event::GameAction, std::vector<std::string>> input;
    // Actions appear in lower case, as they are looked up, while key names appear as given. An
    // empty key name leaves two spaces in the message, and é fails because a single-character name
    // may be just one byte long, while é takes two in UTF-8.
    std::string error;
  } cases[] = {
      {{{"drop", {"Up"}}}, "failed to set keybind for drop: unknown action"},
      {{{"DROP", {"Up"}}}, "failed to set keybind for drop: unknown action"},
      {{{"ping", {"p"}}}, "failed to set keybind for ping: unknown action"},
      {{{"Hard-Drop", {"Up", "x+"}}}, "failed to set keybind x+ for hard-drop: invalid key x+"},
      {{{"soft-drop", {""}}}, "failed to set keybind  for soft-drop: empty string"},
      {{{"rotate-cw", {"é"}}},
       "failed to set keybind é for rotate-cw: unknown key name or invalid rune: é"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.Input = c.input;
    keybinding::Configuration table;
    Actions actions;
    auto set = setKeyBinds(config, table, actions.handlers);
    ASSERT_FALSE(set.has_value()) << c.error;
    EXPECT_EQ(set.error().What(), c.error);
  }
  // Bindings made before the error stay.
  AppConfig config;
  config.Input["hard-drop"] = {"Up", "x+"};
  keybinding::Configuration table;
  Actions actions;
  // Up is bound before x+ fails and is not taken back, so a caller that carries on after an error
  // has a partly filled table.
  EXPECT_FALSE(setKeyBinds(config, table, actions.handlers).has_value());
  EXPECT_EQ(table.Capture(term::KeyEvent{term::kKeyUp, 0, 0}), std::nullopt);
}

// A name that read back as another key would quietly move the player's binding at the next start,
// so for such keys there is no name to save.
TEST(SavableKeyNameTest, OnlyNamesThatReadBackToTheSameKey) {
  const struct {
    term::ModMask mods;
    term::Key key;
    char32_t rune;
    std::optional<std::string> want;
  } cases[] = {
      {0, term::kKeyUp, 0, "Up"},
      {term::kModAlt, term::kKeyRune, U'x', "Alt+x"},
      {term::kModCtrl, term::kKeyCtrlA, 1, "Ctrl+A"},
      {0, term::kKeyBacktab, 0, "Backtab"},
      {0, term::kKeyBackspace2, 127, "Backspace"},
      {0, term::kKeyRune, U' ', "Space"},
      {0, term::kKeyRune, U'é', std::nullopt},                 // Decode takes single bytes only
      {term::kModCtrl, term::kKeyBackspace, 8, std::nullopt},  // "Backspace" reads back as 127
      {term::kModCtrl, term::kKeyTab, 9, std::nullopt},        // Encode drops the Ctrl
      {0, term::kKeyUnnamed272, 0, std::nullopt},              // no name at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SavableKeyName(c.mods, c.key, c.rune), c.want)
        << c.mods << " " << c.key << " " << static_cast<uint32_t>(c.rune);
  }
}

// The servers joined by address: written after the name only when there are any, read back
// as written, the latest first and at most a few.
TEST(ServersConfigTest, RememberedServersRoundTripAndStayFew) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  AppConfig config;
  RememberServer(config, "a.example:1984");
  RememberServer(config, "[2001:db8::1]:1984");
  RememberServer(config, "/run/quadrel/quadrel.sock");
  RememberServer(config, "a.example:1984");  // again: moves to the front, once
  RememberServer(config, "");                // nothing to remember
  // After three calls the list is socket, IPv6 address, a.example. The fourth takes a.example out
  // of the last place and puts it in front, and the empty address changes nothing.
  EXPECT_EQ(config.Servers, (std::vector<std::string>{"a.example:1984", "/run/quadrel/quadrel.sock",
                                                      "[2001:db8::1]:1984"}));
  ASSERT_TRUE(saveConfig(path, config, "x").has_value());
  EXPECT_EQ(ReadFile(path),
            "input: {}\nname: x\nservers:\n- a.example:1984\n- /run/quadrel/quadrel.sock\n- "
            "\"[2001:db8::1]:1984\"\n");
  AppConfig back;
  ASSERT_TRUE(readConfig(path, back).has_value());
  EXPECT_EQ(back, config);

  // Nine new servers push out all the earlier ones and s0 to s3 as well: s8 down to s4 remain,
  // five in all.
  for (int i = 0; i < 9; ++i) RememberServer(config, "s" + std::to_string(i) + ":1984");
  ASSERT_EQ(config.Servers.size(), kRememberedServers);
  EXPECT_EQ(config.Servers.front(), "s8:1984");
  EXPECT_EQ(config.Servers.back(), "s4:1984");

  // Through the file as the client keeps it: only the servers change, line by line, and a
  // server another client remembered meanwhile stays, after this one's.
  {
    WriteFile(path, "# mine\nname: Ann  # me\n");
    ConfigFile file(path);
    AppConfig mine;
    ASSERT_TRUE(file.Read(mine).has_value());
    RememberServer(mine, "here.example:1984");
    // Stands for another client that saved between this one's Read and Write, so Write has to look
    // at the file again and not rely on what it read.
    WriteFile(path, "# mine\nname: Ann  # me\nservers:\n- there.example:1984\n");
    auto written = file.Write(mine, "Ann");
    ASSERT_TRUE(written.has_value()) << written.error().What();
    EXPECT_TRUE(written->written);
    EXPECT_EQ(ReadFile(path),
              "# mine\nname: Ann  # me\nservers:\n- here.example:1984\n- there.example:1984\n");
    // The record still lacks there.example, but this client has changed nothing since its last
    // write, so the difference is no reason to write.
    auto again = file.Write(mine, "Ann");  // nothing new
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->written);
  }

  const struct {
    std::string text;
    std::string error;  // empty: read, with the servers in want
    std::vector<std::string> want;
  } cases[] = {
      {"servers:\n- h:1\n- ''\n", "", {"h:1"}},  // an empty entry is no server
      {"servers:\n", "", {}},
      {"servers: h:1\n",
       "line 1, column 10: servers must be a sequence of addresses, not a scalar",
       {}},
      {"servers:\n- [h]\n",
       "line 2, column 3: a server address must be a text, not a sequence",
       {}},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    AppConfig read;
    auto got = readConfig(path, read);
    // An empty error marks a row that must be read; want is looked at for those rows alone.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
      EXPECT_EQ(read.Servers, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().What(), "failed to parse configuration: " + c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

using List = std::vector<std::string>;

// A client's view of one file: what it read, and the record it changes.
struct Client {
  // Has to be the same object from the Read to the last Write, since it holds what this client
  // last saw of its own values.
  ConfigFile file;
  AppConfig config;
  explicit Client(const std::string& path) : file(path) {
    // Same order as at a start: read first, then bind. Binding adds the defaults to the record
    // after the Read, and a later Write must not take them for a change of the player's.
    auto read = file.Read(config);
    EXPECT_TRUE(read.has_value()) << read.error().What();
    keybinding::Configuration table;
    Actions actions;
    EXPECT_TRUE(setKeyBinds(config, table, actions.handlers).has_value());
  }
  // A name set in the record wins over this one: tests that set Bob or Eve get that name though
  // "Anonymous" is passed. It is used when a missing file is first made and the record has no
  // name.
  ConfigFile::Outcome Write(std::string_view nickname = "Anonymous") {
    auto written = file.Write(config, nickname);
    EXPECT_TRUE(written.has_value()) << written.error().What();
    // On an error the expectation above has already failed, and an empty outcome lets the test go
    // on. Tests that want an error call file.Write themselves.
    return written.value_or(ConfigFile::Outcome{});
  }
};

TEST(ConfigFileTest, NothingChangedNothingWritten) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  const std::string mine = "# my own\nname:\n";
  WriteFile(path, mine);
  Client a(path);
  EXPECT_EQ(a.config.Input, DefaultKeyBinds()) << "the defaults apply";
  EXPECT_FALSE(a.Write().written);
  EXPECT_EQ(ReadFile(path), mine) << "a file with only name: stays short";
  // Changed by hand meanwhile: still nothing of this client's to write.
  WriteFile(path, "name:   Zoe # by hand\n");
  // The record is compared with what this client read, not with the file as it stands now;
  // otherwise the name changed by hand would be lost.
  EXPECT_FALSE(a.Write().written);
  EXPECT_EQ(ReadFile(path), "name:   Zoe # by hand\n");
}

TEST(ConfigFileTest, OnlyTheChangedValueIsWritten) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, "# my own\nname: Ada  # me\nextra: {kept: true}\n");
  Client a(path);
  a.config.Name = "Bob";
  EXPECT_TRUE(a.Write().written);
  EXPECT_EQ(ReadFile(path), "# my own\nname: Bob  # me\nextra: {kept: true}\n");
  EXPECT_FALSE(a.Write().written) << "written once";

  // A binding changed where the file lists none: every action is written, or the others
  // would lose their keys.
  a.config.Input["rotate-cw"].push_back("c");
  EXPECT_TRUE(a.Write().written);
  AppConfig back;
  ASSERT_TRUE(readConfig(path, back).has_value());
  EXPECT_EQ(back.Input, a.config.Input);
  EXPECT_THAT(ReadFile(path), ::testing::StartsWith("# my own\nname: Bob  # me\nextra: {kept: "
                                                    "true}\ninput:\n  hard-drop:\n  - Up\n"));
}

// Two clients on one file: each writes only what it changed, so the other's change stays.
// The held-key settings are the player's own lines: a save of something else keeps them.
TEST(ConfigFileTest, HeldKeySettingsSurviveASave) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, "das-ms: 100\nname: Ada\narr-ms: 0\nsoft-drop-factor: 40\n");
  Client a(path);
  EXPECT_EQ(a.config.DasMs, 100);
  a.config.Name = "Bob";
  EXPECT_TRUE(a.Write().written);
  // The zero of arr-ms is a setting like any other and must not be dropped as if it were unset.
  EXPECT_EQ(ReadFile(path), "das-ms: 100\nname: Bob\narr-ms: 0\nsoft-drop-factor: 40\n");
}

// A number the settings change is written alone; one they leave unset stays out of the file.
TEST(ConfigFileTest, ChangedHeldKeySettingsAreWrittenAlone) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, "name: Ada\ndas-ms: 100  # mine\n");
  Client a(path);
  a.config.DasMs = 90;
  // Goes from unset to 0, which counts as a change: the line is added at the end, while das-ms is
  // changed where it stands and keeps its comment.
  a.config.ArrMs = 0;
  EXPECT_TRUE(a.Write().written);
  EXPECT_EQ(ReadFile(path), "name: Ada\ndas-ms: 90  # mine\narr-ms: 0\n");
  EXPECT_FALSE(a.Write().written) << "nothing changed since";
  AppConfig back;
  ASSERT_TRUE(readConfig(path, back).has_value());
  EXPECT_EQ(back.DasMs, 90);
  EXPECT_EQ(back.ArrMs, 0);
  EXPECT_EQ(back.SoftDropFactor, std::nullopt);
}

// Written anew, the numbers are written once, from the record, after the name.
TEST(ConfigFileTest, AFileWrittenAnewKeepsTheNumbersOnce) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, "{\"name\": \"Ada\", \"das-ms\": 100, \"soft-drop-factor\": 40, \"x\": 1}");
  Client a(path);
  a.config.DasMs = 150;
  EXPECT_THAT(a.Write().notice, ::testing::HasSubstr("could not be changed line by line"));
  // The numbers come from the record, 150 being the changed one, and x is carried over from the
  // old text. The bindings stay {} although the client holds the defaults in memory: they were not
  // changed, and an empty input brings the defaults back at the next start.
  EXPECT_EQ(ReadFile(path), "input: {}\nname: Ada\ndas-ms: 150\nsoft-drop-factor: 40\nx: 1\n");
}

TEST(HeldKeySettingsFromTest, UnsetNumbersAreTheHeldKeysDefaults) {
  using namespace std::chrono_literals;
  EXPECT_EQ(HeldKeySettingsFrom(AppConfig{}), HeldKeySettings{});
  AppConfig set;
  set.DasMs = 0;
  set.ArrMs = 1000;
  set.SoftDropFactor = 1;
  // das and arr are read as milliseconds, and a 0 in the record is taken as 0ms and not as unset.
  const HeldKeySettings want{.das = 0ms, .arr = 1000ms, .soft_drop_factor = 1};
  EXPECT_EQ(HeldKeySettingsFrom(set), want);
}

TEST(ConfigFileTest, AnotherClientsChangeToAnotherValueSurvives) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, "input:\n  hard-drop: [Up]\n  rotate-cw: [x]\nname: Ada\n");
  // Both read before either writes, so each starts from the name Ada, hard-drop with Up and
  // rotate-cw with x.
  Client a(path), b(path);
  b.config.Name = "Bob";
  EXPECT_TRUE(b.Write().written);
  EXPECT_FALSE(a.Write().written) << "a's exit does not write the old name back";
  a.config.Input["hard-drop"] = {"Up", "Space"};
  EXPECT_TRUE(a.Write().written);
  // This client still has hard-drop as Up alone, but it did not change it, so the Space that a
  // wrote stays in the file.
  b.config.Input["rotate-cw"] = {};
  EXPECT_TRUE(b.Write().written);
  EXPECT_EQ(ReadFile(path), "input:\n  hard-drop: [Up, Space]\n  rotate-cw: []\nname: Bob\n");
}

TEST(ConfigFileTest, AMissingFileIsCreatedWhole) {
  TempDir dir;
  const std::string path = dir.Path("new/dir/config.yaml");
  Client a(path);
  EXPECT_TRUE(a.Write("Bob_7").written) << "made at the first write, with no change";
  // Expects the default file with just the name swapped, so all six actions are written out even
  // though nothing was changed.
  EXPECT_EQ(
      ReadFile(path),
      std::string(kDefaultFile).replace(std::string(kDefaultFile).find("Anonymous"), 9, "Bob_7"));
  // Removed by the player later: not put back unless something changed.
  std::filesystem::remove(path);
  EXPECT_FALSE(a.Write().written);
  EXPECT_FALSE(std::filesystem::exists(path));
  a.config.Name = "Eve";
  EXPECT_TRUE(a.Write().written);
  AppConfig back;
  ASSERT_TRUE(readConfig(path, back).has_value());
  EXPECT_EQ(back.Name, "Eve");
}

TEST(ConfigFileTest, AFileThatNoLongerReadsIsLeftAsItIs) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  WriteFile(path, "name: Ada\n");
  Client a(path);
  WriteFile(path, "name: [half-edited\n");
  a.config.Name = "Bob";
  // Called directly because Client::Write expects success.
  auto written = a.file.Write(a.config, "Bob");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(
      written.error().What(),
      ::testing::StartsWith(path + " no longer reads as a configuration (line 2, column 1: "));
  EXPECT_THAT(written.error().What(), ::testing::EndsWith("; it was left as it is"));
  EXPECT_EQ(ReadFile(path), "name: [half-edited\n");
  // Once it reads again, the change goes in.
  WriteFile(path, "name: Ada # fixed\n");
  // The failed attempt must not count as done: Bob is still a pending change and goes in now, with
  // no new edit to the record.
  EXPECT_TRUE(a.Write().written);
  EXPECT_EQ(ReadFile(path), "name: Bob # fixed\n");
}

// A tree that refers to itself is neither edited nor written anew: the file stays.
TEST(ConfigFileTest, AFileThatRefersToItselfIsLeftAsItIs) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  // The list contains itself, so a walk through it would never end. Reading still works, as the
  // Client below expects, and the trouble comes with the Write.
  const std::string text = "name: Ada\nx: &a [*a]\n";
  WriteFile(path, text);
  Client a(path);
  a.config.Name = "Bob";
  auto written = a.file.Write(a.config, "Bob");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().What(), ::testing::HasSubstr("refers to itself"));
  EXPECT_EQ(ReadFile(path), text);
  // A backup is made for a file that gets replaced, and this one was not.
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
}

// A layout the line editing cannot follow is written anew, the old text kept beside it.
TEST(ConfigFileTest, ALayoutThatCannotBeKeptIsWrittenAnewWithABackup) {
  TempDir dir;
  const std::string path = dir.Path("config.yaml");
  // JSON like this also reads as YAML, but it is all on one line, so there are no separate lines
  // to edit.
  const std::string json =
      "{\"name\": \"Ada\", \"input\": {\"hard-drop\": [\"Up\"]}, \"x\": [1, 2]}";
  WriteFile(path, json);
  Client a(path);
  a.config.Name = "Bob";
  const ConfigFile::Outcome outcome = a.Write();
  EXPECT_TRUE(outcome.written);
  EXPECT_THAT(outcome.notice, ::testing::HasSubstr("could not be changed line by line"));
  EXPECT_THAT(outcome.notice, ::testing::HasSubstr(path + ".bak"));
  EXPECT_EQ(ReadFile(path + ".bak"), json);
  AppConfig back;
  ASSERT_TRUE(readConfig(path, back).has_value());
  EXPECT_EQ(back.Name, "Bob");
  // Actions the old file left out stay out: filling in their defaults would give the player keys
  // that were not asked for.
  EXPECT_EQ(back.Input, (std::map<event::GameAction, List>{{"hard-drop", {"Up"}}}));
  // The record has no field for x, so the file is parsed afresh to see that an entry the client
  // does not know came through the rewrite.
  YAML::Node root = YAML::LoadFile(path);
  ASSERT_TRUE(root["x"].IsSequence()) << ReadFile(path);
  EXPECT_EQ(root["x"].size(), 2u);
}

}  // namespace
}  // namespace quadrel::client
