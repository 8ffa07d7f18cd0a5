#include "toolkit/term/frame_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "toolkit/term/width.h"

namespace quadrel::term {
namespace {

// A small model of a terminal: enough of ECMA-48 to replay what the writer produces and to
// complain about anything else, control characters above all.
class Model {
 public:
  Model(int w, int h) : w_(w), h_(h), grid_(static_cast<size_t>(w) * h) {}

  void Feed(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1b) {
        // Escape returns the index after the sequence, or the end of the input when it is
        // malformed, so the loop moves forward either way.
        i = Escape(bytes, i);
      } else if (b == '\r') {
        x_ = 0, ++i;
      } else if (b == '\n') {
        // The model has no scrolling. A real terminal would shift every row here, and what the
        // writer remembers would no longer match.
        ASSERT_LT(y_ + 1, h_) << "line feed on the last row scrolls";
        // A line feed keeps the column, which the "straight down" move relies on; only a carriage
        // return goes back to column 0.
        ++y_, ++i;
      } else if (b < 0x20 || b == 0x7f) {
        FAIL() << "control byte " << int(b) << " reached the terminal";
        return;
      } else {
        // Text is gathered up to the next control byte before it is split, because a cluster can
        // span several code points: "e" and its combining mark must arrive in one run to land in
        // one cell. Bytes from 0x80 up pass, which keeps UTF-8 whole.
        size_t end = i;
        while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x20 &&
               bytes[end] != 0x7f)
          ++end;
        for (const Cluster& c : Graphemes(bytes.substr(i, end - i))) Print(c);
        i = end;
      }
    }
  }

  // What the cell shows; covered cells give "".
  const Cell& At(int x, int y) const { return grid_[static_cast<size_t>(y) * w_ + x].cell; }
  bool Covered(int x, int y) const { return grid_[static_cast<size_t>(y) * w_ + x].covered; }
  bool cursor_visible = false;

 private:
  // One grid position. A wide cluster takes two: the left holds its text, the right is empty and
  // marked covered.
  struct Slot {
    Cell cell;
    bool covered = false;
  };
  Slot& S(int x, int y) { return grid_[static_cast<size_t>(y) * w_ + x]; }

  void Print(const Cluster& c) {
    // C1 controls in their UTF-8 form, U+0080 to U+009F.
    for (size_t i = 0; i + 1 < c.text.size(); ++i) {
      ASSERT_FALSE(static_cast<unsigned char>(c.text[i]) == 0xc2 &&
                   static_cast<unsigned char>(c.text[i + 1]) < 0xa0)
          << "C1 control reached the terminal";
    }
    int w = std::max(c.width, 1);
    if (x_ >= w_) x_ = 0, ++y_;  // autowrap
    ASSERT_LT(y_, h_);
    if (S(x_, y_).covered && x_ > 0) S(x_ - 1, y_) = Slot{Cell{" ", S(x_ - 1, y_).cell.style}};
    if (x_ + 1 < w_ && S(x_ + 1, y_).covered) S(x_ + 1, y_) = Slot{Cell{" ", style_}};
    S(x_, y_) = Slot{Cell{std::string(c.text), style_}};
    if (w == 2 && x_ + 1 < w_) {
      if (x_ + 2 < w_ && S(x_ + 2, y_).covered) S(x_ + 2, y_) = Slot{Cell{" ", style_}};
      S(x_ + 1, y_) = Slot{Cell{"", style_}, true};
    }
    x_ += w;
  }

  // Parses one CSI sequence starting at i, carries it out through Csi, and returns the index just
  // past its final byte.
  size_t Escape(std::string_view b, size_t i) {
    if (i + 1 >= b.size() || b[i + 1] != '[') {
      ADD_FAILURE() << "unexpected escape";
      return b.size();
    }
    size_t j = i + 2;
    bool priv = j < b.size() && b[j] == '?';
    if (priv) ++j;
    std::vector<int> args;
    // -1 stands for a parameter left out, so that each command can apply its own default: "[H"
    // gives {-1}, "[3;5H" gives {3, 5}.
    int cur = -1;
    for (; j < b.size(); ++j) {
      char ch = b[j];
      if (ch >= '0' && ch <= '9') {
        cur = (cur < 0 ? 0 : cur * 10) + (ch - '0');
      } else if (ch == ';') {
        args.push_back(cur);
        cur = -1;
      } else {
        // The last parameter is added even when empty, so args holds at least one entry.
        args.push_back(cur);
        Csi(priv, args, ch);
        return j + 1;
      }
    }
    ADD_FAILURE() << "cut escape";
    return b.size();
  }

  void Csi(bool priv, const std::vector<int>& a, char fin) {
    // Parameter k, or def when it is absent or was left empty.
    auto arg = [&](size_t k, int def) { return k < a.size() && a[k] >= 0 ? a[k] : def; };
    if (priv) {
      if (arg(0, 0) == 25) cursor_visible = fin == 'h';
      return;  // other modes: alternate screen, mouse
    }
    switch (fin) {
      case 'H':
        // Parameters are row first and count from 1, while x_ and y_ count from 0: "[3;5H" goes to
        // column 4 of row 2.
        y_ = arg(0, 1) - 1, x_ = arg(1, 1) - 1;
        break;
      case 'C':
        x_ = std::min(x_ + arg(0, 1), w_ - 1);
        break;
      case 'D':
        // A cursor waiting to wrap counts as being in the last column. With 20 columns and x_ at
        // 20, going back 3 ends at 16, not 17.
        x_ = std::max(std::min(x_, w_ - 1) - arg(0, 1), 0);
        break;
      case 'G':
        // Sets the column alone and leaves the row, which makes it usable when only the row is
        // known.
        x_ = std::min(arg(0, 1), w_) - 1;
        break;
      case 'J':
        ASSERT_EQ(arg(0, 0), 2);
        // Clearing fills with the current background, so the writer has to reset the style before
        // it clears. The cursor does not move.
        for (Slot& s : grid_) s = Slot{Cell{" ", Style().Background(style_.bg)}};
        break;
      case 'm':
        Sgr(a);
        break;
      default:
        ADD_FAILURE() << "unexpected CSI " << fin;
    }
  }

  // Applies the parameters from left to right on top of the current style; attributes add up until
  // a 0 resets them.
  void Sgr(const std::vector<int>& a) {
    for (size_t k = 0; k < a.size(); ++k) {
      int p = a[k] < 0 ? 0 : a[k];
      // Reads the colour after a 38 or 48 and moves k past it. Without that step the 1 in "38;5;1"
      // would also be taken as bold.
      auto ext = [&](Color& c) {
        if (a[k + 1] == 5) {
          c = Color::Palette(static_cast<uint8_t>(a[k + 2]));
          k += 2;
        } else {
          c = Color::FromRgb(static_cast<uint8_t>(a[k + 2]), static_cast<uint8_t>(a[k + 3]),
                             static_cast<uint8_t>(a[k + 4]));
          k += 4;
        }
      };
      // The bright ranges map to palette entries 8 to 15: 91 gives 91 - 82 = 9, and 101 gives 101
      // - 92 = 9.
      if (p == 0)
        style_ = Style();
      else if (p == 1)
        style_ = style_.Bold();
      else if (p == 2)
        style_ = style_.Dim();
      else if (p == 4)
        style_ = style_.Underline();
      else if (p == 5)
        style_ = style_.Blink();
      else if (p == 7)
        style_ = style_.Reverse();
      else if (p >= 30 && p <= 37)
        style_.fg = Color::Palette(static_cast<uint8_t>(p - 30));
      else if (p >= 90 && p <= 97)
        style_.fg = Color::Palette(static_cast<uint8_t>(p - 82));
      else if (p >= 40 && p <= 47)
        style_.bg = Color::Palette(static_cast<uint8_t>(p - 40));
      else if (p >= 100 && p <= 107)
        style_.bg = Color::Palette(static_cast<uint8_t>(p - 92));
      else if (p == 39)
        style_.fg = Color::Default();
      else if (p == 49)
        style_.bg = Color::Default();
      else if (p == 38)
        ext(style_.fg);
      else if (p == 48)
        ext(style_.bg);
      else
        ADD_FAILURE() << "unexpected SGR " << p;
    }
  }

  int w_, h_;
  std::vector<Slot> grid_;
  // x_ can lie beyond the last column while a wrap is pending.
  int x_ = 0, y_ = 0;
  Style style_;
};

// Checks that the model shows cells as a terminal should.
void ExpectShows(const Model& m, const std::vector<Cell>& cells, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w;) {
      const Cell& c = cells[static_cast<size_t>(y) * w + x];
      int cw = ClusterWidth(c.cluster);
      std::string text = c.cluster;
      if (cw <= 0) text = " " + c.cluster, cw = 1;
      if (x + cw > w) text = " ", cw = 1;
      ASSERT_EQ(m.At(x, y).cluster, text) << "at " << x << "," << y;
      ASSERT_EQ(m.At(x, y).style, c.style) << "at " << x << "," << y;
      if (cw == 2) {
        ASSERT_TRUE(m.Covered(x + 1, y)) << "at " << x + 1 << "," << y;
      }
      x += cw;
    }
  }
}

// Returns the bytes of this one frame; the writer itself appends, so each call starts from an
// empty string.
std::string Render(FrameWriter& fw, const std::vector<Cell>& cells, int w, int h,
                   std::optional<std::pair<int, int>> cursor = std::nullopt) {
  std::string out;
  fw.Render(cells, w, h, cursor, out);
  return out;
}

TEST(FrameWriter, RandomFramesReplayToTheSameScreen) {
  const int w = 13, h = 5;
  // Mixes narrow text, wide clusters, a letter with a combining mark and a combining mark alone,
  // so that random frames put them over and beside one another.
  const std::string pool[] = {"a",
                              "b",
                              " ",
                              "#",
                              "\xe4\xb8\x96",
                              "\xe2\x96\x80",
                              "e\xcc\x81",
                              "\xcc\x81",
                              "\xf0\x9f\x98\x80"};
  const Style styles[] = {
      Style(), Style().Foreground(kRed), Style().Background(Color::Hex(0x444444)),
      Style().Foreground(Color::Palette(200)).Bold().Underline(), Style().Reverse().Dim().Blink()};
  // The fixed seed makes a failing frame number reproducible.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  FrameWriter fw(ColorDepth::kTrue);
  Model model(w, h);
  std::vector<Cell> cells(w * h);
  for (int frame = 0; frame < 300; ++frame) {
    // The first frame draws 65 random picks, some hitting the same cell; later ones change 1 to 6,
    // which exercises partial updates.
    int changes = frame == 0 ? w * h : 1 + pick(6);
    for (int k = 0; k < changes; ++k)
      cells[pick(w * h)] = Cell{pool[pick(std::size(pool))], styles[pick(std::size(styles))]};
    std::optional<std::pair<int, int>> cursor;
    if (pick(3) == 0) cursor = std::pair{pick(w), pick(h)};
    // The model lives through all frames, so a cell the writer wrongly believes is up to date
    // stays wrong and is caught.
    model.Feed(Render(fw, cells, w, h, cursor));
    ASSERT_NO_FATAL_FAILURE(ExpectShows(model, cells, w, h)) << "frame " << frame;
    EXPECT_EQ(model.cursor_visible, cursor.has_value());
    // Rendering the same frame again must give nothing, or the writer's record differs from what
    // it just sent.
    EXPECT_EQ(Render(fw, cells, w, h, cursor), "") << "frame " << frame;
  }
}

TEST(FrameWriter, WritesOnlyWhatChanged) {
  const int w = 10, h = 4;
  std::vector<Cell> cells(w * h);
  FrameWriter fw(ColorDepth::kTrue);
  // Blank cells need no printing after the clear, so only reset, home, clear and hiding the cursor
  // remain.
  EXPECT_EQ(Render(fw, cells, w, h), "\x1b[0m\x1b[H\x1b[2J\x1b[?25l");
  EXPECT_EQ(Render(fw, cells, w, h), "");

  Style red = Style().Foreground(kRed);
  cells[2 * w + 4] = Cell{"X", red};
  EXPECT_EQ(Render(fw, cells, w, h), "\x1b[3;5H\x1b[91mX");
  cells[2 * w + 5] = Cell{"Y", red};  // the cursor is already there, the style too
  EXPECT_EQ(Render(fw, cells, w, h), "Y");
  cells[2 * w + 8] = Cell{"Z", red};
  // "Y" left the cursor in column 6, so two steps right reach column 8.
  EXPECT_EQ(Render(fw, cells, w, h), "\x1b[2CZ");
  cells[3 * w + 0] = Cell{"A", Style()};  // next row start; only the colour goes
  EXPECT_EQ(Render(fw, cells, w, h), "\r\n\x1b[39mA");
  cells[3 * w + 2] = Cell{"B", Style()};  // a blank in the same style between: rewrite it
  EXPECT_EQ(Render(fw, cells, w, h), " B");
  cells[0] = Cell{"C", Style().Bold()};
  EXPECT_EQ(Render(fw, cells, w, h), "\x1b[H\x1b[1mC");
  cells[1] = Cell{"D", red};  // dropping bold needs a reset
  EXPECT_EQ(Render(fw, cells, w, h), "\x1b[0;91mD");

  // The cursor is put back after drawing and hidden while cells change.
  EXPECT_EQ(Render(fw, cells, w, h, std::pair{1, 1}), "\x1b[2;2H\x1b[?25h");
  EXPECT_EQ(Render(fw, cells, w, h, std::pair{1, 1}), "");
  cells[2] = Cell{"E", red};
  // The style is still red from "D", so no colour is sent; the order is hide, move, draw, move
  // back, show.
  EXPECT_EQ(Render(fw, cells, w, h, std::pair{1, 1}), "\x1b[?25l\x1b[1;3HE\x1b[2;2H\x1b[?25h");
  EXPECT_EQ(Render(fw, cells, w, h), "\x1b[?25l");

  fw.Invalidate();  // a full repaint starts from a cleared screen
  std::string all = Render(fw, cells, w, h);
  EXPECT_TRUE(all.starts_with("\x1b[0m\x1b[H\x1b[2J")) << all;
  Model m(w, h);
  m.Feed(all);
  ExpectShows(m, cells, w, h);
}

// Each case: a frame that leaves the cursor somewhere, then one change; the bytes of the
// change are the shortest safe move plus the cell, and replay to the right screen.
TEST(FrameWriter, PicksTheShortestMove) {
  struct Put {
    int x, y;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Put> before;  // the first frame (the cursor ends after its last cell)
    std::vector<Put> change;  // the second frame's new cells
    // Bytes of the change frame alone.
    std::string want;
    // Fills cells that the move will cross; it must come before the first frame, which decides
    // where the cursor ends.
    std::vector<Put> earlier = {};  // a frame before the first, if any
  };
  // Three bytes in UTF-8: reprinting three of them costs 9 bytes, while "[3C" with its escape
  // costs 4. Three spaces cost only 3, so there reprinting wins.
  const std::string full = "\u2588";
  const Case cases[] = {
      {"gap of 3 plain cells: reprinted", {{0, 1, "a"}}, {{4, 1, "b"}}, "   b"},
      {"gap of 4: the move is as short and wins", {{0, 1, "a"}}, {{5, 1, "b"}}, "\x1b[4Cb"},
      {"gap of 9: moved", {{0, 1, "a"}}, {{10, 1, "b"}}, "\x1b[9Cb"},
      {"gap of three-byte blocks: moved, not reprinted",
       {{0, 1, "a"}},
       {{4, 1, "b"}},
       "\x1b[3Cb",
       {{1, 1, full}, {2, 1, full}, {3, 1, full}}},
      {"back along the row", {{9, 2, "a"}}, {{3, 2, "b"}}, "\x1b[7Db"},
      {"start of the next row", {{9, 1, "a"}}, {{0, 2, "b"}}, "\r\nb"},
      {"straight down: a line feed keeps the column", {{4, 1, "a"}}, {{5, 2, "b"}}, "\nb"},
      {"far away: absolute", {{0, 0, "a"}}, {{15, 5, "b"}}, "\x1b[6;16Hb"},
      // After a wide cluster the column is not trusted, the row is: a column-only move.
      {"after a wide cluster", {{1, 3, "\u4e16"}}, {{12, 3, "b"}}, "\x1b[13Gb"},
      {"after a combined cluster", {{1, 3, "e\u0301"}}, {{12, 3, "b"}}, "\x1b[13Gb"},
      {"after a wide cluster, next row", {{1, 3, "\u4e16"}}, {{0, 4, "b"}}, "\r\nb"},
  };
  const int w = 20, h = 6;
  for (const Case& c : cases) {
    std::vector<Cell> cells(w * h);
    FrameWriter fw(ColorDepth::kTrue);
    Model m(w, h);
    // The blank frame takes the initial clear, which keeps it out of the bytes measured below.
    m.Feed(Render(fw, cells, w, h));
    for (const Put& p : c.earlier) cells[p.y * w + p.x] = Cell{p.text, Style()};
    m.Feed(Render(fw, cells, w, h));
    for (const Put& p : c.before) cells[p.y * w + p.x] = Cell{p.text, Style()};
    m.Feed(Render(fw, cells, w, h));
    for (const Put& p : c.change) cells[p.y * w + p.x] = Cell{p.text, Style()};
    std::string bytes = Render(fw, cells, w, h);
    EXPECT_EQ(bytes, c.want) << c.name;
    // Matching bytes are not enough: they are replayed too, so that a short move must also land in
    // the right cell.
    m.Feed(bytes);
    ExpectShows(m, cells, w, h);
  }
}

TEST(FrameWriter, NeverWritesControlCharacters) {
  // Cells that bypassed the screen's cleaning still cannot carry controls out; the
  // characters just past each range still show as themselves.
  struct Case {
    std::string cell;
    std::string shows;  // empty: the replacement character
  };
  const Case cases[] = {
      {std::string(1, '\0'), ""},
      {"\x07", ""},
      {"\x1f", ""},              // top of C0
      {" ", " "},                // just past C0
      {"~", "~"},                // just below DEL
      {"\x7f", ""},              // DEL
      {"\xc2\x80", ""},          // U+0080, bottom of C1
      {"\xc2\x9b", ""},          // U+009B, CSI
      {"\xc2\x9f", ""},          // U+009F, top of C1
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0, just past C1
      {"a\xc2\x9f", ""},         // C1 inside a cluster
      {"\x1b[2J", ""},
      {"\xff", ""},  // not UTF-8
  };
  const int w = static_cast<int>(std::size(cases)), h = 1;
  std::vector<Cell> cells(w * h);
  for (int x = 0; x < w; ++x) cells[x] = Cell{cases[x].cell, Style()};
  FrameWriter fw(ColorDepth::k256);
  Model m(w, h);
  m.Feed(Render(fw, cells, w, h));
  for (int x = 0; x < w; ++x) {
    const std::string& want = cases[x].shows.empty() ? std::string(kReplacement) : cases[x].shows;
    EXPECT_EQ(m.At(x, 0).cluster, want) << "cell " << x;
  }
}

TEST(FrameWriter, NeverWritesCharactersOfUncertainWidth) {
  // A terminal may not advance after these as the writer counts: the cursor would drift and
  // every later cell of the row land elsewhere. Cells that bypassed the screen's cleaning
  // show U+FFFD instead, and what follows them stays in place.
  const std::string uncertain[] = {"\xef\xbf\xbf", "\xef\xbf\xbe", "\xf4\x8f\xbf\xbf",
                                   "\xcd\xb8",     "\xee\x80\x80", "e\xcd\xb8"};
  for (const std::string& u : uncertain) {
    const int w = 4, h = 1;
    std::vector<Cell> cells(w * h);
    cells[0] = Cell{"a", Style()};
    cells[1] = Cell{u, Style()};
    cells[2] = Cell{"b", Style().Bold()};
    FrameWriter fw(ColorDepth::k256);
    Model m(w, h);
    std::string bytes = Render(fw, cells, w, h);
    EXPECT_EQ(bytes.find(u), std::string::npos) << u;
    EXPECT_FALSE(HasUncertainWidth(bytes)) << u;
    m.Feed(bytes);
    EXPECT_EQ(m.At(1, 0).cluster, std::string(kReplacement)) << u;
    EXPECT_EQ(m.At(2, 0).cluster, "b") << u;
  }
}

TEST(FrameWriter, ColourDowngrade) {
  struct Case {
    Color color;
    ColorDepth depth;
    std::string sgr;  // foreground
  };
  const Color darkcyan = *LookupColorName("darkcyan");
  // Expected entries can be worked out. On the cube, 0x5f87af has levels 1, 2 and 3, giving 16 +
  // 36 + 12 + 3 = 67. On the grey ramp, 0x444444 is 68 = 8 + 10 * 6, giving 232 + 6 = 238.
  const Case cases[] = {
      {Color::Hex(0xff0000), ColorDepth::kTrue, "\x1b[0;38;2;255;0;0m"},
      {Color::Hex(0xff0000), ColorDepth::k256, "\x1b[0;38;5;196m"},
      {Color::Hex(0xff0000), ColorDepth::k16, "\x1b[0;91m"},
      {Color::Hex(0x444444), ColorDepth::k256, "\x1b[0;38;5;238m"},  // on the grey ramp
      {Color::Hex(0x444444), ColorDepth::k16, "\x1b[0;90m"},         // gray
      {Color::Hex(0x5f87af), ColorDepth::k256, "\x1b[0;38;5;67m"},   // on the cube
      {Color::Hex(0x600000), ColorDepth::k16, "\x1b[0;31m"},         // maroon
      // Pale colours go by hue, not to the nearest grey.
      {Color::Hex(0x6bbaba), ColorDepth::k16, "\x1b[0;36m"},  // teal
      {Color::Hex(0xa16ba8), ColorDepth::k16, "\x1b[0;35m"},  // purple
      {Color::Hex(0x999999), ColorDepth::k16, "\x1b[0;37m"},  // silver: a grey stays grey
      // Orange keeps apart from both neighbours' dark members.
      {Color::Hex(0xc3806c), ColorDepth::k16, "\x1b[0;91m"},
      {Color::Hex(0xff7308), ColorDepth::k16, "\x1b[0;33m"},
      {darkcyan, ColorDepth::kTrue, "\x1b[0;38;2;0;139;139m"},
      {darkcyan, ColorDepth::k256, "\x1b[0;38;5;30m"},
      {darkcyan, ColorDepth::k16, "\x1b[0;36m"},  // teal
      {Color::Palette(200), ColorDepth::kTrue, "\x1b[0;38;5;200m"},
      {Color::Palette(200), ColorDepth::k16, "\x1b[0;95m"},  // fuchsia
      {Color::Palette(232), ColorDepth::k16, "\x1b[0;30m"},  // black
      {kYellow, ColorDepth::k16, "\x1b[0;93m"},
      {kOlive, ColorDepth::kTrue, "\x1b[0;33m"},
      {Color::Default(), ColorDepth::kTrue, "\x1b[0m"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendStyle(out, Style().Foreground(c.color), c.depth);
    EXPECT_EQ(out, c.sgr) << FormatColor(c.color) << " depth " << int(c.depth);
  }
  std::string out;
  AppendStyle(out,
              Style().Background(Color::Hex(0x444444)).Bold().Reverse().Underline().Dim().Blink(),
              ColorDepth::k256);
  // Attributes come out in numeric order, whatever order they were set in, with the colour last
  // and all in one sequence.
  EXPECT_EQ(out, "\x1b[0;1;2;4;5;7;48;5;238m");
}

// The writer remembers downgraded colours; with many more colours than it remembers, every
// cell still gets the colour the depth gives it.
TEST(FrameWriter, RememberedDowngradesStayExact) {
  // 128 cells with two random colours each give up to 256 colours a frame, against 64 remembered
  // entries, so entries are replaced all the time.
  const int w = 16, h = 8;
  std::mt19937 rng(11);
  for (ColorDepth depth : {ColorDepth::k256, ColorDepth::k16}) {
    FrameWriter fw(depth);
    Model model(w, h);
    std::vector<Cell> cells(w * h);
    for (int frame = 0; frame < 20; ++frame) {
      for (Cell& c : cells)
        c = Cell{"x", Style()
                          .Foreground(Color::Hex(rng() & 0xffffff))
                          .Background(Color::Hex(rng() & 0xffffff))};
      model.Feed(Render(fw, cells, w, h));
      for (int i = 0; i < w * h; ++i) {
        const Style& s = cells[i].style;
        Style shown = model.At(i % w, i / w).style;
        // Compared with a direct Downgrade call, which remembers nothing: an entry returned for
        // the wrong colour would differ.
        ASSERT_EQ(shown.fg, Downgrade(s.fg, depth)) << "frame " << frame << " cell " << i;
        ASSERT_EQ(shown.bg, Downgrade(s.bg, depth)) << "frame " << frame << " cell " << i;
      }
    }
  }
}

TEST(FrameWriter, WideClusters) {
  const int w = 5, h = 1;
  std::vector<Cell> cells(w * h);
  FrameWriter fw(ColorDepth::kTrue);
  Model m(w, h);
  m.Feed(Render(fw, cells, w, h));
  cells[1] = Cell{"\xe4\xb8\x96", Style()};
  cells[4] = Cell{"\xe4\xb8\x96", Style()};  // no room in the last column: a blank
  m.Feed(Render(fw, cells, w, h));
  ExpectShows(m, cells, w, h);
  // Changing what lies under the covered cell does not disturb the wide one.
  cells[2] = Cell{"q", Style()};
  // The wide cluster still hides cell 2, so the new "q" has no visible effect yet.
  EXPECT_EQ(Render(fw, cells, w, h), "");
  // Making it narrow again shows the cell it covered.
  cells[1] = Cell{"n", Style()};
  // One changed cell repaints two: "n" uncovers column 2, where the "q" set a frame earlier must
  // now appear.
  m.Feed(Render(fw, cells, w, h));
  ExpectShows(m, cells, w, h);
  EXPECT_EQ(m.At(2, 0).cluster, "q");
}

// A caller may pass new dimensions without Invalidate: the writer repaints at the new size
// from what it knows of neither the old cells nor the old layout.
TEST(FrameWriter, NewDimensionsRepaintWithoutInvalidate) {
  struct Size {
    int w, h;
  };
  FrameWriter fw(ColorDepth::kTrue);
  int frame = 0;
  // The sizes grow, then shrink in height alone at the same width. The last two both have 21
  // cells, so a check of the cell count alone would miss that change.
  for (Size s : {Size{6, 3}, Size{14, 5}, Size{14, 2}, Size{3, 7}, Size{7, 3}}) {
    std::vector<Cell> cells(static_cast<size_t>(s.w) * s.h);
    // The frame number shifts the letters, so a cell kept from the previous size would show the
    // wrong one.
    for (size_t i = 0; i < cells.size(); ++i)
      cells[i] = Cell{std::string(1, static_cast<char>('a' + (i + frame) % 26)), Style()};
    std::string out = Render(fw, cells, s.w, s.h);
    EXPECT_TRUE(out.starts_with("\x1b[0m\x1b[H\x1b[2J")) << s.w << "x" << s.h << ": " << out;
    // A new model for each size, as its grid cannot be resized.
    Model m(s.w, s.h);
    m.Feed(out);
    ASSERT_NO_FATAL_FAILURE(ExpectShows(m, cells, s.w, s.h)) << s.w << "x" << s.h;
    ++frame;
  }
}

}  // namespace
}  // namespace quadrel::term
