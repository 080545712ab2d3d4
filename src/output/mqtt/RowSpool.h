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
// line. A segment holds consecutive numbers; after a gap the next record starts
// a new one.
//
// Space goes back as soon as it can: a segment is deleted once every reader has
// acknowledged all of its records, the one being appended to included (the next
// record then starts a new segment). The broker is the only reader today; each
// reader keeps its own read position and acknowledged number, and a segment
// stays until the slowest reader has passed it.
//
// The spool never takes the disk from the data file: a row that would leave less
// than min_free_bytes free on the folder's disk is not taken. A row that would
// take the folder beyond its size limit is, and the oldest segments are dropped
// instead. Rows dropped either way, and rows that could not be written, are
// counted, with a log line when a run of them starts, every hour while it lasts,
// and when it ends.
//
// One thread appends, another reads and acknowledges; every method may be called
// from any thread.
class RowSpool {
 public:
  // The bytes free for an unprivileged writer on the disk of folder; -1 when unknown.
  using FreeBytesFn = std::function<int64_t(const std::string& folder)>;

  struct Record {
    uint64_t seq = 0;
    std::string body;
  };

  struct Counters {
    uint64_t rows_appended = 0;  // since this object was made
    uint64_t rows_dropped = 0;   // not published (limit, reserve, write error), since made
    uint64_t rows_pending = 0;   // in the folder, not yet acknowledged
    int64_t bytes = 0;           // the folder's segments
    uint64_t damaged_records = 0;
  };

  // Opens the folder, creating it if needed, and checks every record in it.
  // A folder that cannot be made or read leaves the spool unusable: Ok() is
  // false and Error() says why. min_free_bytes is the reserve left free on the
  // folder's disk (0: none); free_bytes measures it (empty: statvfs).
  RowSpool(std::string folder, int64_t max_bytes, ProgramLog& log, int64_t min_free_bytes = 0,
           FreeBytesFn free_bytes = nullptr);
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The number the next appended record gets: one above the highest ever
  // appended or acknowledged in this folder (or given to a row not taken since
  // it was opened), 1 for a new folder.
  uint64_t NextSeq() const;
  // Appends a record with the number NextSeq() and returns it; 0 when the row
  // was not taken (no room above the reserve, or the write failed: the segment
  // is cut back so no partial record stays). The number is used up either way,
  // so that a reader sees the gap.
  uint64_t Append(std::string_view body);
  // Forces the appended records, and the names of new segments, to the disk (for
  // power loss; a crash of the program alone loses nothing already appended).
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
  // One output that reads the spool: where it reads, and what it has delivered.
  struct Reader {
    ReadPos pos;
    uint64_t acked_seq = 0;
    int acked_fd = -1;
    bool acked_save_failed = false;  // reported; quiet until a save works again
    int read_fd = -1;
    uint64_t read_fd_seq = 0;
    std::string read_buffer;
  };
  // A run of rows not taken or dropped for one reason: reported when it starts,
  // every hour while it lasts, and when it ends.
  struct DropRun {
    uint64_t rows = 0;
    uint64_t logged_rows = 0;
    std::string since;
    int64_t last_log = 0;  // seconds of the monotonic clock
  };

  std::string SegmentPath(uint64_t first_seq) const;
  void Open();
  void ScanSegment(Segment& segment, bool is_last);
  bool OpenWriteSegment(uint64_t seq, int64_t size);
  bool RoomAboveReserve(int64_t size);
  uint64_t AppendLocked(std::string_view body);
  std::optional<Record> ReadNextLocked();
  void RewindLocked();
  void SaveAcked();
  uint64_t AckedByEveryReader() const { return reader_.acked_seq; }
  void DropOldestForSize(int64_t incoming);
  void ReleaseAcknowledged();
  void DeleteSegment(std::deque<Segment>::iterator it);
  uint64_t UnackedRows(const Segment& s) const;
  std::string LimitText(int64_t bytes) const;
  void CountDrops(DropRun& run, uint64_t rows);
  void LogDropRun(DropRun& run);
  void EndDropRun(DropRun& run);
  // Log lines are collected under the lock and handed out after it.
  void NoteLog();
  void FlushLog();

  const std::string folder_;
  const int64_t max_bytes_;
  const int64_t segment_bytes_;
  const int64_t min_free_bytes_;
  const FreeBytesFn free_bytes_;
  ProgramLog& log_;
  std::string error_;

  mutable std::mutex mutex_;
  std::deque<Segment> segments_;
  int64_t total_bytes_ = 0;
  int write_fd_ = -1;
  int folder_fd_ = -1;
  bool folder_dirty_ = false;  // a segment was made since the last Sync
  uint64_t next_seq_ = 1;
  Reader reader_;
  std::string write_buffer_;
  // Damage already reported by the scan at opening: (segment, byte offset).
  std::vector<std::pair<uint64_t, int64_t>> known_damage_;
  std::vector<std::string> pending_log_;
  std::atomic<bool> pending_log_empty_{true};
  bool dirty_ = false;
  Counters counters_;
  // The free space above the reserve at the last look, and what was appended since.
  int64_t headroom_ = 0;
  int64_t bytes_since_check_ = 0;
  int rows_since_check_ = 0;
  DropRun size_drops_;     // oldest rows dropped for the size limit
  DropRun reserve_drops_;  // new rows not taken for the reserve
  DropRun write_drops_;    // new rows that could not be written
};
