#include "pkg/replay/recording_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/temp_dir.h"
#include "pkg/replay/match_file.h"
#include "pkg/replay/reader.h"
#include "pkg/replay/recording_testing.h"

namespace quadrel::replay {
namespace {

namespace fs = std::filesystem;

class RecordingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir(fs::temp_directory_path(), "recording-dir-test-");
    ASSERT_TRUE(d) << d.error().message;
    dir_ = *d;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Every file in the directory, with its size.
  std::map<std::string, std::uintmax_t> Listing() const {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.is_regular_file()) out[e.path().filename().string()] = e.file_size();
    return out;
  }

  fs::path dir_;
};

TEST_F(RecordingDirTest, MatchFileRenamesOnlyWhenFinished) {
  // Longer than a chunk: written in several compressed members.
  std::string text = HeaderLine(testing::SampleHeader());
  for (int step = 0; step < 100; ++step) {
    AppendUpdateLine(text, 850 * step,
                     testing::UpdateOf({testing::Playfield("ada", step % 10),
                                        testing::Playfield("bob", (step * 3) % 10)}));
  }
  End end = testing::SampleEnd();
  end.t = 100 * 850;
  text += EndLine(end);
  ASSERT_GT(text.size(), 3 * kChunkBytes);
  auto f = MatchFile::Create(dir_, "m1", 6);
  ASSERT_TRUE(f) << f.error().message;
  for (std::size_t at = 0; at < text.size(); at += 1000)
    ASSERT_TRUE((*f)->Append(std::string_view(text).substr(at, 1000)));
  // Until it is finished only the temporary name exists; at most a chunk waits in memory.
  auto listing = Listing();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(listing.begin()->first.starts_with(kTempPrefix));
  EXPECT_EQ((*f)->Bytes(), text.size());
  EXPECT_LT(listing.begin()->second, text.size() / 10);
  EXPECT_LT((*f)->Footprint() - listing.begin()->second, kChunkBytes);
  // The same name again is refused, not written over.
  EXPECT_FALSE(MatchFile::Create(dir_, "m1", 6));

  auto done = (*f)->Finish();
  ASSERT_TRUE(done) << done.error().message;
  // A recording compresses well: the gzip file stands, and reads back.
  EXPECT_EQ(done->name, "m1.jsonl.gz");
  EXPECT_LT(done->bytes, text.size() / 10);
  listing = Listing();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing["m1.jsonl.gz"], done->bytes);
  auto read = ReadRecordingFile(done->path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->end, end);
  EXPECT_EQ(read->frames.size(), 200u);

  // Where compressing does not pay, the plain file stands.
  auto small = MatchFile::Create(dir_, "m2", 6);
  ASSERT_TRUE(small);
  ASSERT_TRUE((*small)->Append("{}\n"));
  auto plain = (*small)->Finish();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "m2.jsonl");
  EXPECT_EQ(Listing()["m2.jsonl"], 3u);

  // Abandoned (or dropped unfinished), nothing is left.
  {
    auto gone = MatchFile::Create(dir_, "m3", 6);
    ASSERT_TRUE(gone);
    ASSERT_TRUE((*gone)->Append(text));
  }
  EXPECT_EQ(Listing().size(), 2u);
}

TEST_F(RecordingDirTest, OpenSweepsTemporaryFilesAndIndexesRecordings) {
  Write(std::string(kTempPrefix) + "crashed.tmp", "{\"quadrel-recording\":1");
  Write(std::string(kTempPrefix) + "crashed.gz.tmp", "x");
  Write("old.jsonl.gz", std::string(100, 'a'));
  Write("older.jsonl", std::string(50, 'b'));
  Write("notes.txt", std::string(1000, 'c'));  // not ours: neither counted nor removed
  fs::create_directory(dir_ / "sub.jsonl");
  auto d = RecordingDir::Open(dir_, 1000);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->Swept(), 2u);
  EXPECT_EQ(d->Count(), 2u);
  EXPECT_EQ(d->TotalBytes(), 150u);
  const auto listing = Listing();
  EXPECT_EQ(listing.size(), 3u);
  EXPECT_TRUE(listing.contains("notes.txt"));
  EXPECT_FALSE(listing.contains(std::string(kTempPrefix) + "crashed.tmp"));

  auto missing = RecordingDir::Open(dir_ / "new" / "deeper", 10);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "deeper"));
  auto file = RecordingDir::Open(dir_ / "notes.txt", 10);
  ASSERT_FALSE(file);
}

// A day of matches, finished one after another as the server finishes them, under a cap of a
// fraction of that: after every one the directory holds at most the cap, counting the match
// being written, and what it holds is the newest matches, the oldest gone first.
TEST_F(RecordingDirTest, ADayOfMatchesStaysUnderTheCap) {
  constexpr std::uint64_t kCap = 256 * 1024;
  auto d = RecordingDir::Open(dir_, kCap);
  ASSERT_TRUE(d);
  // Matches of two to four minutes: 480 in 24 hours, of different lengths and contents.
  std::vector<std::string> finished;
  std::uint64_t written = 0;
  std::unique_ptr<MatchFile> next;
  std::string text = testing::SampleRecording();
  for (int match = 0; match < 480; ++match) {
    auto f = MatchFile::Create(dir_, fmt::format("match-{:04}", match), match % 3 == 0 ? 0 : 6);
    ASSERT_TRUE(f);
    for (int step = 0; step < 20 + match % 37; ++step) {
      ASSERT_TRUE((*f)->Append(UpdateLine(
          step * 850, testing::UpdateOf({testing::Playfield("ada", (step + match) % 11),
                                         testing::Playfield("bob", (step * 7 + match) % 11)}))));
    }
    // Another match is being written meanwhile: its bytes count against the cap too.
    const std::uint64_t pending = 3000 + static_cast<std::uint64_t>(match % 5) * 1000;
    auto done = (*f)->Finish();
    ASSERT_TRUE(done) << done.error().message;
    written += done->bytes;
    finished.push_back(done->name);
    d->Add(done->name, done->bytes, pending);

    std::uint64_t on_disk = 0;
    std::set<std::string> names;
    for (const auto& [name, size] : Listing()) {
      on_disk += size;
      names.insert(name);
    }
    ASSERT_LE(on_disk + pending, kCap) << "after match " << match;
    ASSERT_EQ(on_disk, d->TotalBytes());
    // The newest ones, with no gap: everything older than the oldest kept is gone.
    const std::size_t kept = names.size();
    for (std::size_t i = 0; i < finished.size(); ++i) {
      EXPECT_EQ(names.contains(finished[i]), i >= finished.size() - kept) << finished[i];
    }
  }
  // The cap was worth several times less than the day: it did remove.
  EXPECT_GT(written, 4 * kCap);
  const auto recent = d->Recent(3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].name, finished.back());
}

}  // namespace
}  // namespace quadrel::replay
