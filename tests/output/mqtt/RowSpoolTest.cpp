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
    // Acknowledged segments are deleted; only the one being appended to stays.
    EXPECT_EQ(Segments().size(), 1u);
    EXPECT_LT(spool->GetCounters().bytes, 64 * 1024 + 100);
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
