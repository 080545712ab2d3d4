#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "output/mqtt/RowSpool.h"
#include "tests/common/RecordingLog.h"
#include "tests/common/TempDir.h"

namespace fs = std::filesystem;

namespace {

class RowSpoolTest : public testing::Test {
 protected:
  std::unique_ptr<RowSpool> Open(int64_t max_bytes = 1 << 20) {
    return std::make_unique<RowSpool>(folder_, max_bytes, log_);
  }
  static std::string Body(uint64_t n) { return "row " + std::to_string(n) + std::string(40, '.'); }

  // Reads everything after the read position: the numbers, each checked
  // against the body that was appended with it.
  static std::vector<uint64_t> ReadAll(RowSpool& spool) {
    std::vector<uint64_t> seqs;
    while (auto r = spool.ReadNext()) {
      EXPECT_EQ(r->body, Body(r->seq));
      seqs.push_back(r->seq);
    }
    return seqs;
  }
  static std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> v;
    for (uint64_t i = first; i <= last; ++i) v.push_back(i);
    return v;
  }
  std::vector<fs::path> Segments() const {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().extension() == ".seg") v.push_back(e.path());
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  size_t LogLinesWith(const std::string& text) const { return log_.LinesWith(text); }
  std::string LogLine(size_t i) const { return log_.Texts().at(i); }

  TempDir dir_;
  std::string folder_ = dir_.File("VemtaNiloLogger.spool");
  RecordingLog log_;
};

}  // namespace

TEST_F(RowSpoolTest, ReadsInOrderAndKeepsUnackedRowsAndNumbersAcrossRestarts) {
  {
    auto spool = Open();
    ASSERT_TRUE(spool->Ok()) << spool->Error();
    EXPECT_EQ(spool->NextSeq(), 1u);
    for (uint64_t i = 1; i <= 10; ++i) EXPECT_EQ(spool->Append(Body(i)), i);
    EXPECT_EQ(ReadAll(*spool), Range(1, 10));
    spool->AckThrough(4);
    // A lost connection: everything not acknowledged goes out again.
    spool->Rewind();
    EXPECT_EQ(ReadAll(*spool), Range(5, 10));
    EXPECT_EQ(spool->GetCounters().rows_pending, 6u);
  }
  auto spool = Open();
  EXPECT_EQ(spool->NextSeq(), 11u);
  EXPECT_EQ(ReadAll(*spool), Range(5, 10));
  EXPECT_EQ(spool->Append(Body(11)), 11u);
  EXPECT_EQ(ReadAll(*spool), Range(11, 11));
  spool->AckThrough(11);
  EXPECT_EQ(spool->GetCounters().rows_pending, 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RowSpoolTest, NumbersContinueWhenEverythingWasAcknowledgedAndDeleted) {
  {
    auto spool = Open();
    for (uint64_t i = 1; i <= 2000; ++i) spool->Append(Body(i));
    while (spool->ReadNext()) {
    }
    spool->AckThrough(2000);
    // Acknowledged segments are deleted, the one being appended to as well.
    EXPECT_TRUE(Segments().empty());
    EXPECT_EQ(spool->GetCounters().bytes, 0);
  }
  auto spool = Open();
  EXPECT_EQ(spool->NextSeq(), 2001u);
  EXPECT_FALSE(spool->ReadNext());
}

TEST_F(RowSpoolTest, SizeLimitDropsOldestRowsCountsAndLogsOnce) {
  auto spool = Open(64 * 1024);
  for (uint64_t i = 1; i <= 3000; ++i) ASSERT_EQ(spool->Append(Body(i)), i);
  const RowSpool::Counters c = spool->GetCounters();
  EXPECT_LE(c.bytes, 64 * 1024);
  EXPECT_GT(c.rows_dropped, 0u);
  EXPECT_EQ(c.rows_dropped + c.rows_pending, 3000u);
  // What is left is the newest rows, without a gap.
  EXPECT_EQ(ReadAll(*spool), Range(c.rows_dropped + 1, 3000));
  ASSERT_EQ(LogLinesWith("rows dropped since"), 1u);
  EXPECT_NE(LogLine(0).find("MQTT spool full (65536 bytes): "), std::string::npos) << LogLine(0);

  // The broker takes the rows again: the run of drops ends with its total.
  spool->AckThrough(3000);
  ASSERT_EQ(LogLinesWith("rows dropped since"), 2u);
  EXPECT_NE(LogLine(1).find(std::to_string(c.rows_dropped) + " rows dropped since"),
            std::string::npos)
      << LogLine(1);
}

TEST_F(RowSpoolTest, DamagedRecordsAreSkippedWithALogLineAndTheRestIsRead) {
  {
    auto spool = Open();
    for (uint64_t i = 1; i <= 10; ++i) spool->Append(Body(i));
  }
  const fs::path seg = Segments().at(0);
  const auto size = fs::file_size(seg);
  const auto record = size / 10;
  // A flipped byte in the fourth record's body, and a tail cut short by a power
  // loss in the middle of the tenth.
  {
    std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(3 * record + 25));
    f.put('#');
  }
  fs::resize_file(seg, size - 7);

  auto spool = Open();
  std::vector<uint64_t> expected = Range(1, 9);
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(ReadAll(*spool), expected);
  EXPECT_EQ(LogLinesWith("damaged record"), 2u);
  EXPECT_EQ(spool->GetCounters().damaged_records, 2u);
  // The cut tail is gone: new rows follow the last whole record, and nothing
  // is reported twice when they are read.
  EXPECT_EQ(spool->Append(Body(10)), 10u);
  EXPECT_EQ(ReadAll(*spool), Range(10, 10));
  spool->Rewind();
  EXPECT_EQ(ReadAll(*spool).size(), 9u);
  EXPECT_EQ(LogLinesWith("damaged record"), 2u);
}

TEST_F(RowSpoolTest, UnusableFolderIsReported) {
  dir_.Write("file", "x");
  RowSpool spool(dir_.File("file") + "/sub.spool", 1 << 20, log_);
  EXPECT_FALSE(spool.Ok());
  EXPECT_NE(spool.Error().find("cannot be made"), std::string::npos) << spool.Error();
  EXPECT_EQ(spool.Append("x"), 0u);
}

// The case: a segment holds up to SpoolMaxMB/16, so a backlog that fits
// in one stayed on the disk, acknowledged, for as long as the program ran.
TEST_F(RowSpoolTest, AcknowledgedRowsGiveTheirSpaceBackAtOnce) {
  auto spool = Open(256 << 20);
  for (uint64_t i = 1; i <= 2000; ++i) ASSERT_EQ(spool->Append(Body(i)), i);
  ASSERT_EQ(Segments().size(), 1u);
  EXPECT_EQ(ReadAll(*spool), Range(1, 2000));
  spool->AckThrough(1999);
  EXPECT_EQ(Segments().size(), 1u) << "a row not yet acknowledged keeps its segment";
  spool->AckThrough(2000);
  EXPECT_TRUE(Segments().empty());
  EXPECT_EQ(spool->GetCounters().bytes, 0);

  // The next row starts a new segment, and reading and rewinding find only it.
  EXPECT_EQ(spool->Append(Body(2001)), 2001u);
  EXPECT_EQ(ReadAll(*spool), Range(2001, 2001));
  spool->Rewind();
  EXPECT_EQ(ReadAll(*spool), Range(2001, 2001));
  spool.reset();

  auto reopened = Open(256 << 20);
  EXPECT_EQ(reopened->NextSeq(), 2002u);
  EXPECT_EQ(ReadAll(*reopened), Range(2001, 2001));
  EXPECT_EQ(reopened->GetCounters().rows_pending, 1u);
  EXPECT_TRUE(log_.Lines().empty());
}

// As a crash between saving the acknowledged position and deleting the
// segment, or an older version, leaves it.
TEST_F(RowSpoolTest, FullyAcknowledgedSegmentIsDeletedAtOpening) {
  const std::string copy = dir_.File("segment copy");
  fs::path segment;
  {
    auto spool = Open(256 << 20);
    for (uint64_t i = 1; i <= 5; ++i) spool->Append(Body(i));
    segment = Segments().at(0);
    fs::copy_file(segment, copy);
    spool->AckThrough(5);
  }
  fs::copy_file(copy, segment, fs::copy_options::overwrite_existing);
  auto spool = Open(256 << 20);
  EXPECT_TRUE(Segments().empty());
  EXPECT_EQ(spool->NextSeq(), 6u);
  EXPECT_FALSE(spool->ReadNext());
}

namespace {

// The free space of the spool's disk as the test sets it, and how often the
// spool asked.
struct FakeDisk {
  int64_t free = int64_t{1} << 40;
  int calls = 0;
  RowSpool::FreeBytesFn Fn() {
    return [this](const std::string&) {
      ++calls;
      return free;
    };
  }
};

constexpr int64_t kMiB = 1024 * 1024;

}  // namespace

TEST_F(RowSpoolTest, RowIsTakenOnlyWhenTheReserveStaysFree) {
  const int64_t row = 20 + static_cast<int64_t>(Body(1).size());  // header and body
  const struct {
    const char* name;
    int64_t reserve;
    int64_t free;
    bool taken;
  } cases[] = {
      {"plenty of room", 64 * kMiB, 1024 * kMiB, true},
      {"the row just fits", 64 * kMiB, 64 * kMiB + row, true},
      {"the row would reach into the reserve", 64 * kMiB, 64 * kMiB + row - 1, false},
      {"the disk is full", 64 * kMiB, 0, false},
      {"free space unknown", 64 * kMiB, -1, true},
      {"no reserve on a full disk", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    log_.Take();
    FakeDisk disk;
    disk.free = c.free;
    {
      RowSpool spool(folder_, 1 << 20, log_, c.reserve, disk.Fn());
      EXPECT_EQ(spool.Append(Body(1)), c.taken ? 1u : 0u);
      const RowSpool::Counters counters = spool.GetCounters();
      EXPECT_EQ(counters.rows_pending, c.taken ? 1u : 0u);
      EXPECT_EQ(counters.rows_dropped, c.taken ? 0u : 1u);
    }
    EXPECT_EQ(disk.calls, c.reserve > 0 ? 1 : 0);
    EXPECT_EQ(LogLinesWith("rows dropped since"), c.taken ? 0u : 1u);
  }
}

// Others write to the disk too: the spool notices a shrinking disk within a
// few rows, stops while the reserve is at stake, and takes rows again as soon
// as there is room, with a gap in the numbers for the dropped ones.
TEST_F(RowSpoolTest, ReserveStopsTheSpoolUntilThereIsRoomAgain) {
  FakeDisk disk;
  auto spool = std::make_unique<RowSpool>(folder_, 256 << 20, log_, 64 * kMiB, disk.Fn());
  auto append = [&] { return spool->Append(Body(spool->NextSeq())); };
  for (int i = 0; i < 100; ++i) ASSERT_NE(append(), 0u);
  // Far from the reserve, the disk is not asked before every row.
  EXPECT_LE(disk.calls, 100 / 16 + 1);

  disk.free = 64 * kMiB + 10;  // less than a row
  int taken = 0;
  while (append() != 0) ASSERT_LT(++taken, 20) << "the spool did not notice the full disk";
  ASSERT_EQ(LogLinesWith("rows dropped since"), 1u);
  EXPECT_NE(log_.Texts().back().find(
                "MQTT spool paused (less than 64 MB free on its disk): 1 rows dropped "
                "since "),
            std::string::npos)
      << log_.Texts().back();
  // Near the reserve every row asks, so that it is taken again at once.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(append(), 0u);
  const uint64_t last_before = static_cast<uint64_t>(100 + taken);
  disk.free = 1024 * kMiB;
  const uint64_t resumed = append();
  EXPECT_EQ(resumed, last_before + 10 + 1);
  EXPECT_EQ(LogLinesWith("rows dropped since"), 2u);
  EXPECT_NE(log_.Texts().back().find(": 10 rows dropped since "), std::string::npos)
      << log_.Texts().back();

  const RowSpool::Counters c = spool->GetCounters();
  EXPECT_EQ(c.rows_dropped, 10u);
  EXPECT_EQ(c.rows_pending, last_before + 1);
  std::vector<uint64_t> expected = Range(1, last_before);
  expected.push_back(resumed);
  EXPECT_EQ(ReadAll(*spool), expected);
  spool->AckThrough(resumed);
  EXPECT_EQ(spool->GetCounters().rows_pending, 0u);
  EXPECT_TRUE(Segments().empty());
}
