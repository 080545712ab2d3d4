#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/ProgramLog.h"

// Rows waiting on disk for a broker's acknowledgement, oldest first, so that an
// outage of the broker or a restart of the program loses none of them.
//
// The folder holds segment files named after the sequence number of their first
// record, and a file "acked" with the highest sequence number the broker has
// acknowledged. A record is a 20-byte header (magic, body length, sequence
// number, CRC-32 of number and body) and the body; a record whose header or CRC
// does not check out (a write cut short by a power loss) is skipped with a log
// line. Segments are dropped whole: when fully acknowledged, or, oldest first,
// when the folder would grow beyond its size limit.
//
// One thread appends, another reads and acknowledges; every method may be called
// from any thread.
class RowSpool {
 public:
  struct Record {
    uint64_t seq = 0;
    std::string body;
  };

  struct Counters {
    uint64_t rows_appended = 0;  // since this object was made
    uint64_t rows_dropped = 0;   // for the size limit, since this object was made
    uint64_t rows_pending = 0;   // in the folder, not yet acknowledged
    int64_t bytes = 0;           // the folder's segments
    uint64_t damaged_records = 0;
  };

  // Opens the folder, creating it if needed, and checks every record in it.
  // A folder that cannot be made or read leaves the spool unusable: Ok() is
  // false and Error() says why.
  RowSpool(std::string folder, int64_t max_bytes, ProgramLog& log);
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The number the next appended record gets: one above the highest ever
  // appended or acknowledged in this folder, 1 for a new folder.
  uint64_t NextSeq() const;
  // Appends a record with the number NextSeq() and returns it, 0 when the write
  // failed (logged; the segment is cut back so no partial record stays).
  uint64_t Append(std::string_view body);
  // Forces the appended records to the disk (for power loss; a crash of the
  // program alone loses nothing already appended).
  void Sync();

  // The oldest record after the read position, which then moves past it.
  std::optional<Record> ReadNext();
  // Puts the read position back to the oldest record not acknowledged.
  void Rewind();
  // Every record up to and including seq has been delivered.
  void AckThrough(uint64_t seq);

  Counters GetCounters() const;
  const std::string& Folder() const { return folder_; }

 private:
  struct Segment {
    uint64_t first_seq = 0;  // from the name; the records hold first_seq and up
    uint64_t last_seq = 0;   // 0: no valid record yet
    int64_t bytes = 0;
    std::string path;
  };
  struct ReadPos {
    uint64_t first_seq = 0;  // identifies the segment
    int64_t offset = 0;
  };

  std::string SegmentPath(uint64_t first_seq) const;
  void Open();
  void ScanSegment(Segment& segment, bool is_last);
  bool OpenWriteSegment(uint64_t first_seq);
  uint64_t AppendLocked(std::string_view body);
  std::optional<Record> ReadNextLocked();
  void RewindLocked();
  void DropOldestForSize(int64_t incoming);
  void RemoveAckedSegments();
  uint64_t UnackedRows(const Segment& s) const;
  void LogDropSummary();
  // Log lines are collected under the lock and handed out after it.
  void NoteLog();
  void FlushLog();

  const std::string folder_;
  const int64_t max_bytes_;
  const int64_t segment_bytes_;
  ProgramLog& log_;
  std::string error_;

  mutable std::mutex mutex_;
  std::deque<Segment> segments_;
  int64_t total_bytes_ = 0;
  int write_fd_ = -1;
  int read_fd_ = -1;
  uint64_t read_fd_seq_ = 0;
  int acked_fd_ = -1;
  uint64_t next_seq_ = 1;
  uint64_t acked_seq_ = 0;
  ReadPos read_;
  std::string write_buffer_;
  std::string read_buffer_;
  // Damage already reported by the scan at opening: (segment, byte offset).
  std::vector<std::pair<uint64_t, int64_t>> known_damage_;
  std::vector<std::string> pending_log_;
  std::atomic<bool> pending_log_empty_{true};
  bool dirty_ = false;
  Counters counters_;
  // The current run of drops for the size limit: when it started and how many.
  uint64_t drop_run_rows_ = 0;
  uint64_t drop_run_logged_rows_ = 0;
  std::string drop_run_since_;
  int64_t drop_run_last_log_ = 0;
};
