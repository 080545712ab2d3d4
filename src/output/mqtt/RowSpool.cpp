/*
 * Keeps rows on disk in numbered segment files from when they are appended until they are
 * acknowledged, and rebuilds its state from the folder at start. Append gives a row the next
 * number and writes it to the last segment, ReadNext walks the segments in order without removing
 * anything, and AckThrough saves the position and deletes the segments it has passed. When space
 * runs short, old segments are dropped or new rows refused, and the losses are counted in runs.
 * One mutex guards this state; log lines are queued under it and written after it is released.
 */
#include "output/mqtt/RowSpool.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "model/Time.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMagic = 0x524c4e56;  // "VNLR" as little-endian bytes
// A record is the magic at byte 0, the body's length at 4, the row's number at 8, the CRC at 16
// and the body from 20; the integers are little-endian.
constexpr size_t kHeaderSize = 20;
// No row comes near this; a larger length field is damage, not a row.
constexpr uint32_t kMaxBody = 64u * 1024 * 1024;
constexpr std::string_view kSegmentSuffix = ".seg";
// The largest 64-bit number has 20 digits, so every number fits a name of this fixed width.
constexpr int kSeqDigits = 20;
// While the spool keeps dropping rows, a reminder this often (seconds).
constexpr int64_t kDropReminderSeconds = 3600;
// The free space is looked up at least every this many rows, and before every
// row once the rows appended since the last look might have taken a quarter of
// the room above the reserve (others write to the disk too).
constexpr int kFreeCheckRows = 16;
// Stands in when the free space cannot be looked up: large enough that no row is refused for the
// reserve.
constexpr int64_t kUnknownHeadroom = int64_t{1} << 60;
// The acked file holds the 8-byte position followed by the 4-byte CRC of those bytes.
constexpr size_t kAckedSize = 12;

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Covers the number and the body. The length is left out, but a damaged length selects other body
// bytes, so the check fails for it as well.
uint32_t RecordCrc(const char* seq_bytes, std::string_view body) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(seq_bytes), 8);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return static_cast<uint32_t>(crc);
}

// The record at the start of data, when it is whole and checks out.
bool ParseRecord(std::string_view data, RowSpool::Record* out, size_t* size) {
  if (data.size() < kHeaderSize || GetU32(data.data()) != kMagic) return false;
  const uint32_t len = GetU32(data.data() + 4);
  if (len > kMaxBody || data.size() - kHeaderSize < len) return false;
  const std::string_view body = data.substr(kHeaderSize, len);
  if (RecordCrc(data.data() + 8, body) != GetU32(data.data() + 16)) return false;
  if (out != nullptr) {
    out->seq = GetU64(data.data() + 8);
    out->body.assign(body);
  }
  *size = kHeaderSize + len;
  return true;
}

// Where the next whole record starts after damage at the front of data, or npos.
size_t FindNextRecord(std::string_view data) {
  char magic[4];
  PutU32(magic, kMagic);
  // The search starts at 1 to get past the damaged record's own magic. The magic's bytes may also
  // occur inside a body, so a hit counts only when a whole record with a matching CRC starts
  // there.
  for (size_t at = data.find(std::string_view(magic, 4), 1); at != std::string_view::npos;
       at = data.find(std::string_view(magic, 4), at + 1)) {
    size_t size = 0;
    if (ParseRecord(data.substr(at), nullptr, &size)) return at;
  }
  return std::string_view::npos;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// Reads exactly n bytes or fails; reaching the end of the file early is a failure too. Open relies
// on this to tell a new, empty acked file from a filled one.
bool PreadAll(int fd, char* p, size_t n, int64_t offset) {
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, offset);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return true;
}

std::string SystemError(int err) {
  return std::strerror(err);
}

int64_t FolderFreeBytes(const std::string& folder) {
  struct statvfs s {};
  // A negative result means unknown, which RoomAboveReserve must not mistake for a full disk.
  if (statvfs(folder.c_str(), &s) != 0) return -1;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

}  // namespace

RowSpool::RowSpool(std::string folder, int64_t max_bytes, ProgramLog& log, int64_t min_free_bytes,
                   FreeBytesFn free_bytes)
    : folder_(std::move(folder)),
      max_bytes_(max_bytes),
      // Dropping for the size limit works on whole segments: small enough that a
      // drop loses little, large enough that a backlog needs few files.
      segment_bytes_(std::clamp<int64_t>(max_bytes / 16, 16 * 1024, 16 * 1024 * 1024)),
      min_free_bytes_(min_free_bytes),
      free_bytes_(free_bytes ? std::move(free_bytes) : FreeBytesFn(FolderFreeBytes)),
      log_(log) {
  // The mutex is held only while the lines are collected; the log is written without it, here and
  // in the other public methods, so a slow log does not hold up a thread that needs the spool.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    Open();
    lines.swap(pending_log_);
  }
  for (const auto& line : lines) log_.Write(line, Severity::kWarning);
}

RowSpool::~RowSpool() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    // Rows dropped since a run's last log line would otherwise go unmentioned.
    for (DropRun* run : {&size_drops_, &reserve_drops_, &write_drops_}) {
      if (run->rows > run->logged_rows) LogDropRun(*run);
    }
    lines.swap(pending_log_);
    for (const int fd : {write_fd_, reader_.read_fd, reader_.acked_fd, folder_fd_}) {
      if (fd >= 0) close(fd);
    }
  }
  for (const auto& line : lines) log_.Write(line, Severity::kWarning);
}

void RowSpool::FlushLog() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(pending_log_);
  }
  for (const auto& line : lines) log_.Write(line, Severity::kWarning);
}

std::string RowSpool::SegmentPath(uint64_t first_seq) const {
  std::string name = std::to_string(first_seq);
  name.insert(0, kSeqDigits - std::min<size_t>(kSeqDigits, name.size()), '0');
  return folder_ + "/" + name + std::string(kSegmentSuffix);
}

// Runs with the mutex held. A failure that leaves error_ set makes every later append return 0, so
// the spool then takes no rows.
void RowSpool::Open() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) {
    error_ = "MQTT spool folder " + folder_ + " cannot be made: " + ec.message();
    return;
  }
  reader_.acked_fd = open((folder_ + "/acked").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (reader_.acked_fd < 0) {
    error_ = "MQTT spool folder " + folder_ + " cannot be written: " + SystemError(errno);
    return;
  }
  folder_fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char acked[kAckedSize];
  if (PreadAll(reader_.acked_fd, acked, sizeof acked, 0)) {
    if (static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(acked), 8)) ==
        GetU32(acked + 8)) {
      reader_.acked_seq = GetU64(acked);
    } else {
      pending_log_.push_back("MQTT spool: the acknowledged position in " + folder_ +
                             " is damaged; every spooled row is sent again");
    }
  } else {
    // A new folder: the position gets its place on the disk now, so that saving
    // it later needs no more space (the disk may be full by then).
    SaveAcked();
  }

  std::vector<Segment> found;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names of exactly 20 digits and the suffix are segments; this passes over the acked file
    // and anything else in the folder.
    if (name.size() != kSeqDigits + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix) ||
        !std::all_of(name.begin(), name.begin() + kSeqDigits, ::isdigit)) {
      continue;
    }
    Segment s;
    s.first_seq = std::stoull(name.substr(0, kSeqDigits));
    s.path = entry.path().string();
    found.push_back(std::move(s));
  }
  if (ec) {
    error_ = "MQTT spool folder " + folder_ + " cannot be read: " + ec.message();
    return;
  }
  std::sort(found.begin(), found.end(),
            [](const Segment& a, const Segment& b) { return a.first_seq < b.first_seq; });

  // The highest number known to be used, so that none is given out twice: ReadNext would skip a
  // new row numbered at or below the acknowledged position. With 40 acknowledged and only an empty
  // segment named 51, highest becomes 50 and the next row gets 51.
  uint64_t highest = reader_.acked_seq;
  for (size_t i = 0; i < found.size(); ++i) {
    Segment& s = found[i];
    const bool is_last = i + 1 == found.size();
    ScanSegment(s, is_last);
    highest = std::max({highest, s.last_seq, s.first_seq - 1});
    if (s.last_seq == 0 && !is_last) {
      unlink(s.path.c_str());
      continue;
    }
    total_bytes_ += s.bytes;
    segments_.push_back(std::move(s));
  }
  next_seq_ = highest + 1;
  // A crash between saving the position and deleting can leave a delivered segment.
  ReleaseAcknowledged();
  RewindLocked();
}

// Walks the file record by record to find its last number and its size. last_seq stays 0 when no
// whole record is found, which the other methods take as an empty segment.
void RowSpool::ScanSegment(Segment& segment, bool is_last) {
  std::string data;
  if (!ReadWholeFile(segment.path, data)) {
    pending_log_.push_back("MQTT spool: " + segment.path +
                           " cannot be read: " + SystemError(errno) + "; its rows are skipped");
    return;
  }
  size_t at = 0;
  uint64_t previous = segment.first_seq - 1;
  while (at < data.size()) {
    Record r;
    size_t size = 0;
    const std::string_view rest = std::string_view(data).substr(at);
    // Numbers must rise within a segment; a record that repeats or goes back is handled as damage
    // even if its CRC matches.
    if (ParseRecord(rest, &r, &size) && r.seq > previous) {
      previous = r.seq;
      segment.last_seq = r.seq;
      at += size;
      continue;
    }
    ++counters_.damaged_records;
    const size_t next = FindNextRecord(rest);
    const size_t skipped = next == std::string_view::npos ? rest.size() : next;
    pending_log_.push_back("MQTT spool: damaged record in " + segment.path + " at byte " +
                           std::to_string(at) + " skipped (" + std::to_string(skipped) +
                           " bytes); the rows after it are sent");
    // Remembered by segment and offset so that ReadNext, coming to the same place, neither counts
    // nor reports it a second time.
    known_damage_.emplace_back(segment.first_seq, static_cast<int64_t>(at));
    if (next == std::string_view::npos) {
      // A tail cut short by a power loss: later appends must not follow it.
      if (is_last && truncate(segment.path.c_str(), static_cast<off_t>(at)) == 0) {
        data.resize(at);
        // The damaged bytes are gone, and a new record may start at this offset; a leftover entry
        // would silence the report of later damage there.
        known_damage_.pop_back();
      }
      break;
    }
    at += next;
  }
  segment.bytes = static_cast<int64_t>(data.size());
}

uint64_t RowSpool::NextSeq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

// On success write_fd_ is open on segments_.back(), and AppendLocked relies on both. A segment
// takes only consecutive numbers, because UnackedRows counts by subtraction. If rows 1 to 3 are
// stored and 4 is refused, row 5 starts a new segment.
bool RowSpool::OpenWriteSegment(uint64_t seq, int64_t size) {
  if (!segments_.empty()) {
    const Segment& last = segments_.back();
    const uint64_t follows = last.last_seq == 0 ? last.first_seq : last.last_seq + 1;
    // An empty segment takes a row of any size; otherwise a row larger than segment_bytes_ would
    // never find a place.
    if (follows == seq && (last.bytes == 0 || last.bytes + size <= segment_bytes_)) {
      if (write_fd_ >= 0) return true;
      write_fd_ = open(last.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (write_fd_ >= 0) return true;
      // Reported once per run of rows not written.
      if (write_drops_.rows == 0) {
        pending_log_.push_back("MQTT spool: " + last.path +
                               " cannot be written: " + SystemError(errno));
      }
      return false;
    }
    // An empty segment whose number has passed is of no use.
    if (last.bytes == 0) DeleteSegment(std::prev(segments_.end()));
  }
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = -1;
  const std::string path = SegmentPath(seq);
  write_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (write_fd_ < 0) {
    if (write_drops_.rows == 0) {
      pending_log_.push_back("MQTT spool: " + path + " cannot be written: " + SystemError(errno));
    }
    return false;
  }
  Segment s;
  s.first_seq = seq;
  s.path = path;
  segments_.push_back(std::move(s));
  // Tells Sync that the folder itself needs flushing, not just the file.
  folder_dirty_ = true;
  return true;
}

// Estimates the room between looks at the disk. With 100 MB above the reserve at the last look,
// the next look comes after 16 rows or once the rows since then pass 25 MB.
bool RowSpool::RoomAboveReserve(int64_t size) {
  if (min_free_bytes_ <= 0) return true;
  if (rows_since_check_ >= kFreeCheckRows || (bytes_since_check_ + size) * 4 > headroom_) {
    const int64_t free = free_bytes_(folder_);
    // Goes negative below the reserve. The quarter test is then true for every row, so each one
    // looks again and rows are taken as soon as space is freed.
    headroom_ = free < 0 ? kUnknownHeadroom : free - min_free_bytes_;
    rows_since_check_ = 0;
    bytes_since_check_ = 0;
  }
  ++rows_since_check_;
  if (headroom_ - bytes_since_check_ < size) return false;
  bytes_since_check_ += size;
  return true;
}

// Returns the row's number, or 0 when it was not stored; numbers start at 1, so the two cannot be
// confused.
uint64_t RowSpool::Append(std::string_view body) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = AppendLocked(body);
    NoteLog();
  }
  if (!pending_log_empty_.load(std::memory_order_relaxed)) FlushLog();
  return seq;
}

uint64_t RowSpool::AppendLocked(std::string_view body) {
  if (!error_.empty()) return 0;
  // The number is used up even if the row is then refused or fails to be written, so a lost row
  // leaves a gap.
  const uint64_t seq = next_seq_++;
  const auto size = static_cast<int64_t>(kHeaderSize + body.size());
  if (!RoomAboveReserve(size)) {
    CountDrops(reserve_drops_, 1);
    return 0;
  }
  if (!OpenWriteSegment(seq, size)) {
    CountDrops(write_drops_, 1);
    return 0;
  }
  // Must follow OpenWriteSegment: the segment for this row is then the last one, which is never
  // dropped for size.
  DropOldestForSize(size);

  write_buffer_.resize(kHeaderSize);
  char* h = write_buffer_.data();
  PutU32(h, kMagic);
  PutU32(h + 4, static_cast<uint32_t>(body.size()));
  PutU64(h + 8, seq);
  PutU32(h + 16, RecordCrc(h + 8, body));
  write_buffer_.append(body);

  Segment& segment = segments_.back();
  const char* p = write_buffer_.data();
  size_t left = write_buffer_.size();
  while (left > 0) {
    const ssize_t n = write(write_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // A partial record would read as damage; the row is reported lost instead.
      if (ftruncate(write_fd_, segment.bytes) != 0) {
        close(write_fd_);
        write_fd_ = -1;
      }
      // The first of a run names the cause; the run's summary counts them all.
      if (write_drops_.rows == 0) {
        pending_log_.push_back("MQTT spool: a row could not be written to " + segment.path + ": " +
                               SystemError(err) + "; the row is not published");
      }
      CountDrops(write_drops_, 1);
      return 0;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Raised only after the whole record is written. ReadNext does not read past bytes, so it never
  // sees half a row.
  segment.bytes += size;
  segment.last_seq = seq;
  total_bytes_ += size;
  ++counters_.rows_appended;
  dirty_ = true;
  // A stored row shows that the disk has room and can be written. It says nothing about the size
  // limit, whose run ends in AckThrough.
  EndDropRun(reserve_drops_);
  EndDropRun(write_drops_);
  return seq;
}

// Call with the mutex held, after any change to pending_log_; the atomic copy lets the caller skip
// FlushLog and its second lock in the usual case of no lines.
void RowSpool::NoteLog() {
  pending_log_empty_.store(pending_log_.empty(), std::memory_order_relaxed);
}

uint64_t RowSpool::UnackedRows(const Segment& s) const {
  if (s.last_seq == 0) return 0;
  // With a segment of 11 to 20 and 14 acknowledged, from is 15 and 6 rows are left. With 20
  // acknowledged, from is 21, and the comparison below keeps the unsigned subtraction from
  // wrapping.
  const uint64_t from = std::max(s.first_seq, reader_.acked_seq + 1);
  return s.last_seq >= from ? s.last_seq - from + 1 : 0;
}

// write_fd_ belongs to the last segment. It and the reader's descriptor must be closed along with
// their file, or later rows would go to a file that no longer has a name.
void RowSpool::DeleteSegment(std::deque<Segment>::iterator it) {
  if (std::next(it) == segments_.end() && write_fd_ >= 0) {
    close(write_fd_);
    write_fd_ = -1;
  }
  if (reader_.read_fd >= 0 && reader_.read_fd_seq == it->first_seq) {
    close(reader_.read_fd);
    reader_.read_fd = -1;
  }
  total_bytes_ -= it->bytes;
  unlink(it->path.c_str());
  segments_.erase(it);
}

void RowSpool::DropOldestForSize(int64_t incoming) {
  while (total_bytes_ + incoming > max_bytes_ && segments_.size() > 1) {
    const uint64_t rows = UnackedRows(segments_.front());
    DeleteSegment(segments_.begin());
    // Rows that were already acknowledged are not a loss and are not counted.
    if (rows > 0) CountDrops(size_drops_, rows);
  }
}

std::string RowSpool::LimitText(int64_t bytes) const {
  constexpr int64_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MB"
                           : std::to_string(bytes) + " bytes";
}

void RowSpool::CountDrops(DropRun& run, uint64_t rows) {
  if (run.rows == 0) run.since = FormatTimeStamp(Now(), ":");
  run.rows += rows;
  counters_.rows_dropped += rows;
  const int64_t now = MonotonicMilliseconds() / 1000;
  // The first drop of a run is logged at once, later ones at most once per reminder interval.
  if (run.logged_rows == 0 || now - run.last_log >= kDropReminderSeconds) {
    LogDropRun(run);
    run.last_log = now;
  }
}

void RowSpool::LogDropRun(DropRun& run) {
  const std::string count = std::to_string(run.rows);
  if (&run == &size_drops_) {
    pending_log_.push_back("MQTT spool full (" + LimitText(max_bytes_) + "): " + count +
                           " rows dropped since " + run.since + ", oldest first");
  } else if (&run == &reserve_drops_) {
    pending_log_.push_back("MQTT spool paused (less than " + LimitText(min_free_bytes_) +
                           " free on its disk): " + count + " rows dropped since " + run.since);
  } else if (run.logged_rows > 0) {
    // The first row of a run of write errors was reported with its cause.
    pending_log_.push_back("MQTT spool: " + count + " rows could not be written since " +
                           run.since);
  }
  // Also set when nothing was logged above: it marks the first write error as reported, so the
  // next call for that run does write a summary.
  run.logged_rows = run.rows;
}

void RowSpool::EndDropRun(DropRun& run) {
  if (run.rows == 0) return;
  // A run of one row was fully reported when it began and gets no second line; a run of 40 with
  // only the first logged gets its total here.
  if (run.rows > run.logged_rows) LogDropRun(run);
  run = DropRun{};
}

void RowSpool::ReleaseAcknowledged() {
  const uint64_t acked = AckedByEveryReader();
  // Every segment whose records all reached every reader, the one being
  // appended to as well; an empty last one has nothing to give back.
  while (!segments_.empty()) {
    const Segment& s = segments_.front();
    const bool last = segments_.size() == 1;
    // With segments 1 to 10 and 11 to 20 and 15 acknowledged, the first is deleted and the second
    // stays whole until 20 is acknowledged.
    if (s.last_seq == 0 ? last : s.last_seq > acked) break;
    DeleteSegment(segments_.begin());
  }
}

void RowSpool::Sync() {
  int fd = -1;
  int folder_fd = -1;
  {
    std::lock_guard lock(mutex_);
    // The duplicate stays valid if another thread closes write_fd_ meanwhile, so the slow flush
    // can run without the mutex. The flags are cleared before it, so a row appended during the
    // flush marks the file dirty again.
    if (dirty_ && write_fd_ >= 0) fd = dup(write_fd_);
    if (folder_dirty_ && folder_fd_ >= 0) folder_fd = dup(folder_fd_);
    dirty_ = false;
    folder_dirty_ = false;
  }
  if (fd >= 0) {
    fdatasync(fd);
    close(fd);
  }
  // A new segment's name, so that a power loss does not take the file with it.
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
}

// Only moves the read position. The row stays on disk until AckThrough passes it, and Rewind makes
// it readable again.
std::optional<RowSpool::Record> RowSpool::ReadNext() {
  std::optional<Record> result;
  {
    std::lock_guard lock(mutex_);
    result = ReadNextLocked();
    NoteLog();
  }
  if (!pending_log_empty_.load(std::memory_order_relaxed)) FlushLog();
  return result;
}

std::optional<RowSpool::Record> RowSpool::ReadNextLocked() {
  Reader& reader = reader_;
  ReadPos& pos = reader.pos;
  for (;;) {
    // The segment being read may have been deleted since the last call. If 11 is gone and 21 is
    // the next, reading goes on at the start of 21.
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [&](const Segment& s) { return s.first_seq >= pos.first_seq; });
    if (it == segments_.end()) return std::nullopt;
    if (it->first_seq != pos.first_seq) pos = {it->first_seq, 0};
    if (pos.offset >= it->bytes) {
      // The position stays at the end of the last segment, so a row appended there later is found
      // by the next call.
      if (std::next(it) == segments_.end()) return std::nullopt;
      pos = {std::next(it)->first_seq, 0};
      continue;
    }
    if (reader.read_fd_seq != it->first_seq || reader.read_fd < 0) {
      if (reader.read_fd >= 0) close(reader.read_fd);
      reader.read_fd = open(it->path.c_str(), O_RDONLY | O_CLOEXEC);
      reader.read_fd_seq = it->first_seq;
    }
    const int fd = reader.read_fd;
    if (fd < 0) {
      pending_log_.push_back("MQTT spool: " + it->path + " cannot be read: " + SystemError(errno) +
                             "; its rows are skipped");
      // Moving to the segment's end lets the loop go on to the next one instead of trying this
      // file forever.
      pos = {it->first_seq, it->bytes};
      continue;
    }
    std::string& buffer = reader.read_buffer;
    Record r;
    size_t size = 0;
    bool ok = false;
    char header[kHeaderSize];
    // The header and then the length are checked against the segment's size before the body is
    // read, so a damaged length cannot cause a huge allocation.
    if (pos.offset + static_cast<int64_t>(kHeaderSize) <= it->bytes &&
        PreadAll(fd, header, kHeaderSize, pos.offset) && GetU32(header) == kMagic) {
      const uint32_t len = GetU32(header + 4);
      if (len <= kMaxBody && pos.offset + static_cast<int64_t>(kHeaderSize + len) <= it->bytes) {
        buffer.resize(kHeaderSize + len);
        std::memcpy(buffer.data(), header, kHeaderSize);
        ok = PreadAll(fd, buffer.data() + kHeaderSize, len,
                      pos.offset + static_cast<int64_t>(kHeaderSize)) &&
             ParseRecord(buffer, &r, &size);
      }
    }
    if (!ok) {
      // Damage: find the next whole record in the rest of the segment.
      const auto rest = static_cast<size_t>(it->bytes - pos.offset);
      buffer.resize(rest);
      size_t next = std::string_view::npos;
      if (PreadAll(fd, buffer.data(), rest, pos.offset)) next = FindNextRecord(buffer);
      const bool known =
          std::find(known_damage_.begin(), known_damage_.end(),
                    std::make_pair(it->first_seq, pos.offset)) != known_damage_.end();
      if (!known) {
        ++counters_.damaged_records;
        pending_log_.push_back("MQTT spool: damaged record in " + it->path + " at byte " +
                               std::to_string(pos.offset) + " skipped");
      }
      pos.offset =
          next == std::string_view::npos ? it->bytes : pos.offset + static_cast<int64_t>(next);
      continue;
    }
    pos.offset += static_cast<int64_t>(size);
    // A segment stays whole while any of its rows is unacknowledged. After a rewind to 11 with 14
    // acknowledged, rows 11 to 14 are passed over here and 15 is returned.
    if (r.seq <= reader.acked_seq) continue;
    return r;
  }
}

void RowSpool::Rewind() {
  std::lock_guard lock(mutex_);
  RewindLocked();
}

void RowSpool::RewindLocked() {
  // With no segments, next_seq_ is the lowest number a new segment can have. If that row is
  // refused, the search in ReadNextLocked still finds the later segment.
  reader_.pos = {segments_.empty() ? next_seq_ : segments_.front().first_seq, 0};
}

void RowSpool::SaveAcked() {
  Reader& reader = reader_;
  char buf[kAckedSize];
  PutU64(buf, reader.acked_seq);
  PutU32(buf + 8, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(buf), 8)));
  // Overwrites the same 12 bytes each time. A failure is logged once and again only after a save
  // has succeeded in between.
  if (reader.acked_fd >= 0 && pwrite(reader.acked_fd, buf, sizeof buf, 0) == sizeof buf) {
    reader.acked_save_failed = false;
    return;
  }
  if (reader.acked_save_failed) return;
  reader.acked_save_failed = true;
  pending_log_.push_back("MQTT spool: the acknowledged position cannot be saved in " + folder_ +
                         ": " + SystemError(errno) + "; after a restart some rows are sent twice");
}

// Acknowledges every row up to seq, not just that one, so the caller must be done with all the
// lower numbers first.
void RowSpool::AckThrough(uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    if (seq <= reader_.acked_seq) return;
    // A position beyond the last number given out would make ReadNext skip rows that are yet to be
    // appended.
    reader_.acked_seq = std::min(seq, next_seq_ - 1);
    // Saved before segments are deleted. If 41 to 50 were deleted while the file still said 40, a
    // restart could give out 41 again.
    SaveAcked();
    ReleaseAcknowledged();
    // The broker takes rows again: a run of drops for the size limit has ended.
    if (total_bytes_ < max_bytes_ / 2) EndDropRun(size_drops_);
    NoteLog();
  }
  if (!pending_log_empty_.load(std::memory_order_relaxed)) FlushLog();
}

RowSpool::Counters RowSpool::GetCounters() const {
  std::lock_guard lock(mutex_);
  Counters c = counters_;
  c.bytes = total_bytes_;
  // Worked out from the segments at each call, so it needs no upkeep when rows are acknowledged or
  // dropped.
  for (const Segment& s : segments_) c.rows_pending += UnackedRows(s);
  return c;
}
