#include "cmd/quadrel/matrix_text.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "toolkit/markup.h"
#include "toolkit/term/color.h"
#include "toolkit/term/frame_writer.h"

namespace quadrel::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<mino::Matrix> Field(mino::MatrixType type = mino::MatrixPlayfield, int w = 10,
                                    int h = 20) {
  return mino::NewMatrix(w, h, type == mino::MatrixPlayfield ? 4 : 0, nullptr, nullptr, type,
                         nullptr);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

TEST(RenderMatrixesTest, HalfBlocksAtScaleOneCarryLowerAsForegroundUpperAsBackground) {
  auto f = Field();
  f->SetBlock(0, 0, mino::BlockSolidCyan, false);  // lower half of the bottom line
  f->SetBlock(1, 0, mino::BlockSolidCyan, false);
  f->SetBlock(1, 1, mino::BlockSolidRed, false);  // upper half of the same line
  f->SetBlock(2, 1, mino::BlockGarbage, false);
  std::string out;
  const std::shared_ptr<mino::Matrix> list[] = {f};
  renderMatrixes(out, list, {.scale = 1});
  std::vector<std::string> lines = Lines(out);
  // Top frame, 10 cell lines, bottom frame, the line under the playfield.
  ASSERT_EQ(lines.size(), 13u);
  const std::string& bottom = lines[10];
  EXPECT_EQ(bottom,
            "[-:#444444]  [-:-]"
            "[#00eeee]\u2584[-:-]"
            "[#00eeee:#ee0000]\u2584[-:-]"
            "[#999999]\u2580[-:-]"
            "       "
            "[-:#444444]  [-:-]");
  EXPECT_EQ(toolkit::TextWidth(lines[0]), 14);
  EXPECT_EQ(toolkit::TextWidth(lines[12]), 14);
}

TEST(RenderMatrixesTest, SizesPerScaleAndKind) {
  struct Case {
    int scale;
    std::size_t lines;  // playfield: frames, cells and the line under it
    int width;
  } cases[] = {{1, 13, 14}, {2, 23, 24}, {3, 43, 44}};
  for (const Case& c : cases) {
    auto a = Field(), b = Field();
    std::string out;
    const std::shared_ptr<mino::Matrix> two[] = {a, b};
    renderMatrixes(out, two, {.scale = c.scale});
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), c.lines) << c.scale;
    for (const std::string& l : lines) EXPECT_EQ(toolkit::TextWidth(l), 2 * c.width + 2) << l;
  }
  // A decoration is drawn at scale 1 whatever the scale, without frame and final line feed.
  auto deco = Field(mino::MatrixDecoration, 4, 4);
  deco->SetBlock(0, 3, mino::BlockSolidBlue, false);
  std::string out;
  const std::shared_ptr<mino::Matrix> d[] = {deco};
  renderMatrixes(out, d, {.scale = 3});
  EXPECT_EQ(out, "[#2864ff]\u2580[-:-]   \n    ");
}

TEST(RenderMatrixesTest, FullBlocksAtScalesTwoAndThree) {
  auto f = Field();
  f->SetBlock(9, 0, mino::BlockSolidOrange, false);
  for (int scale : {2, 3}) {
    std::string out;
    const std::shared_ptr<mino::Matrix> list[] = {f};
    renderMatrixes(out, list, {.scale = scale});
    std::vector<std::string> lines = Lines(out);
    int m = scale == 2 ? 2 : 4;
    std::string full;
    for (int i = 0; i < m; ++i) full += "\u2588";
    std::string want = "[-:#444444]  [-:-]" + std::string(9 * m, ' ') + "[#ff7308]" + full +
                       "[-][-:#444444]  [-:-]";
    std::size_t bottom = lines.size() - 3;
    EXPECT_EQ(lines[bottom], want);
    if (scale == 3) {
      EXPECT_EQ(lines[bottom - 1], want);  // each row twice
    }
  }
}

TEST(RenderMatrixesTest, ActiveAndGhostPieceFollowTheSetting) {
  auto f = Field();
  f->P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 3, 10);
  for (bool ghost : {true, false}) {
    std::string out;
    const std::shared_ptr<mino::Matrix> list[] = {f};
    renderMatrixes(out, list, {.scale = 2, .ghost = ghost});
    EXPECT_THAT(out, HasSubstr("[#00eeee]\u2588\u2588[-]"));  // the piece, cyan
    if (ghost)
      EXPECT_THAT(out, HasSubstr("[#6bbaba]\u2588\u2588[-]"));
    else
      EXPECT_THAT(out, Not(HasSubstr("#6bbaba")));
  }
}

TEST(RenderMatrixesTest, UnknownCodesAndPiecesOffTheFieldNeverStopTheDrawing) {
  auto f = Field();
  f->M[0] = static_cast<mino::Block>(1234);  // as a peer could report
  f->M[1] = static_cast<mino::Block>(-5);
  f->SetBlock(2, 0, mino::BlockSolidGreen, false);
  f->P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}}, 50, -30);  // outside: not drawable
  for (int scale : {1, 2, 3}) {
    std::string out;
    const std::shared_ptr<mino::Matrix> list[] = {f};
    renderMatrixes(out, list, {.scale = scale});
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), scale == 1 ? 13u : scale == 2 ? 23u : 43u);
    const std::string& bottom = lines[lines.size() - 3];
    int m = scale == 1 ? 1 : scale == 2 ? 2 : 4;
    EXPECT_THAT(bottom, HasSubstr(std::string(2 * m, '?')));
    EXPECT_THAT(bottom, HasSubstr("#00e900"));
    EXPECT_EQ(toolkit::TextWidth(bottom), 10 * m + 4);
  }
}

TEST(RenderMatrixesTest, PreviewIndentsByTheNextShapesWidth) {
  auto preview = Field(mino::MatrixPreview, 4, 2);
  preview->Bag = std::make_shared<mino::Bag>(
      1, std::vector<mino::Mino>{mino::Mino{{0, 0}, {1, 0}, {2, 0}, {3, 0}}}, 4);
  const std::shared_ptr<mino::Matrix> list[] = {preview};
  std::string out;
  renderMatrixes(out, list, {.scale = 1});
  EXPECT_EQ(out, "\n     \n");  // line feed, then one space and the empty row
  renderMatrixes(out, list, {.scale = 2});
  EXPECT_EQ(out, "\n        \n        \n");  // 4 wide: no space
  preview->Bag = std::make_shared<mino::Bag>(
      1, std::vector<mino::Mino>{mino::Mino{{0, 0}, {1, 0}, {2, 0}}}, 4);
  renderMatrixes(out, list, {.scale = 3});
  EXPECT_EQ(out.substr(0, 3), "\n\n ");
}

TEST(RenderPlayerDetailsTest, NamesAndFiguresCentredUnderThePlayfield) {
  struct Case {
    std::string name;
    int scale;
    bool details;
    std::string want;
  } cases[] = {
      {"bob", 1, false, "      bob     "},
      {"bob", 2, false, std::string(11, ' ') + "bob" + std::string(10, ' ')},
      // (w - length) / 2 + 3 spaces before, the rest after: w + 4 columns in all.
      {"", 2, true, std::string(7, ' ') + "3 / 5  @  40" + std::string(5, ' ')},
      {"", 1, true, "    3/5 @ 40  "},
      // Longer than the cells: cut to their width.
      {"abcdefghijkl", 1, false, "   abcdefghij "},
      // Shown literally: a name cannot set colours.
      {"[red]x", 1, false, "     [red[]x   "},
      // Wide characters are cut whole and counted by their columns.
      {"\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05", 1, false, "   \u4e00\u4e01\u4e02\u4e03\u4e04 "},
  };
  for (const Case& c : cases) {
    auto f = Field();
    f->PlayerName = c.name;
    f->GarbageSent = 3;
    f->GarbageReceived = 5;
    f->Speed = 40;
    std::string out;
    renderPlayerDetails(out, *f, c.scale, c.details);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(toolkit::TextWidth(out), 10 * (c.scale == 1 ? 1 : 2) + 4) << c.name;
  }
}

// On a 16-colour terminal the ghosts keep their hues: seven different basic colours, none of
// them the garbage's grey.
TEST(BlockColorTest, GhostsStayApartAtSixteenColours) {
  auto basic = [](mino::Block b) {
    auto c = term::ParseColor(BlockColor(b));
    EXPECT_TRUE(c.has_value()) << b;
    return *term::Downgrade(*c, term::ColorDepth::k16).Code();
  };
  const int garbage = basic(mino::BlockGarbage);
  EXPECT_TRUE(garbage == 7 || garbage == 8) << garbage;  // silver or gray
  std::set<int> ghosts;
  for (int b = mino::BlockGhostBlue; b <= mino::BlockGhostOrange; ++b) {
    int c = basic(static_cast<mino::Block>(b));
    EXPECT_NE(c, garbage) << b;
    EXPECT_NE(c, 0) << b;  // not black on the black background
    ghosts.insert(c);
  }
  EXPECT_EQ(ghosts.size(), 7u);
  // The solid colours keep apart from each other too.
  std::set<int> solids;
  for (int b = mino::BlockSolidBlue; b <= mino::BlockSolidOrange; ++b)
    solids.insert(basic(static_cast<mino::Block>(b)));
  EXPECT_EQ(solids.size(), 7u);
  EXPECT_EQ(BlockColor(static_cast<mino::Block>(16)), "");
  EXPECT_EQ(BlockColor(static_cast<mino::Block>(-1)), "");
}

}  // namespace
}  // namespace quadrel::client
