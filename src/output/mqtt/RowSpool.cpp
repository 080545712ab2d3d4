#include "output/mqtt/RowSpool.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMagic = 0x524c4e56;  // "VNLR" as little-endian bytes
constexpr size_t kHeaderSize = 20;
// No row comes near this; a larger length field is damage, not a row.
constexpr uint32_t kMaxBody = 64u * 1024 * 1024;
constexpr std::string_view kSegmentSuffix = ".seg";
constexpr int kSeqDigits = 20;
// While the spool keeps dropping rows, a reminder this often (seconds).
constexpr int64_t kDropReminderSeconds = 3600;

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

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

std::string LocalTimeText(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string SystemError(int err) {
  return std::strerror(err);
}

}  // namespace

RowSpool::RowSpool(std::string folder, int64_t max_bytes, ProgramLog& log)
    : folder_(std::move(folder)),
      max_bytes_(max_bytes),
      // Dropping and deleting work on whole segments: small enough that a drop
      // loses little, large enough that a busy logger rarely opens a new file.
      segment_bytes_(std::clamp<int64_t>(max_bytes / 16, 16 * 1024, 16 * 1024 * 1024)),
      log_(log) {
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
    if (drop_run_rows_ > drop_run_logged_rows_) LogDropSummary();
    lines.swap(pending_log_);
    if (write_fd_ >= 0) close(write_fd_);
    if (read_fd_ >= 0) close(read_fd_);
    if (acked_fd_ >= 0) close(acked_fd_);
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

void RowSpool::Open() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) {
    error_ = "MQTT spool folder " + folder_ + " cannot be made: " + ec.message();
    return;
  }
  acked_fd_ = open((folder_ + "/acked").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (acked_fd_ < 0) {
    error_ = "MQTT spool folder " + folder_ + " cannot be written: " + SystemError(errno);
    return;
  }
  char acked[12];
  if (PreadAll(acked_fd_, acked, sizeof acked, 0)) {
    if (static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(acked), 8)) ==
        GetU32(acked + 8)) {
      acked_seq_ = GetU64(acked);
    } else {
      pending_log_.push_back("MQTT spool: the acknowledged position in " + folder_ +
                             " is damaged; every spooled row is sent again");
    }
  }

  std::vector<Segment> found;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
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

  uint64_t highest = acked_seq_;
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
  RemoveAckedSegments();
  RewindLocked();
}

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
    known_damage_.emplace_back(segment.first_seq, static_cast<int64_t>(at));
    if (next == std::string_view::npos) {
      // A tail cut short by a power loss: later appends must not follow it.
      if (is_last && truncate(segment.path.c_str(), static_cast<off_t>(at)) == 0) {
        data.resize(at);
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

bool RowSpool::OpenWriteSegment(uint64_t first_seq) {
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = -1;
  const bool reuse = !segments_.empty() && segments_.back().first_seq == first_seq;
  const std::string path = reuse ? segments_.back().path : SegmentPath(first_seq);
  write_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (write_fd_ < 0) {
    pending_log_.push_back("MQTT spool: " + path + " cannot be written: " + SystemError(errno));
    return false;
  }
  if (!reuse) {
    Segment s;
    s.first_seq = first_seq;
    s.path = path;
    segments_.push_back(std::move(s));
  }
  return true;
}

uint64_t RowSpool::Append(std::string_view body) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = AppendLocked(body);
  }
  if (!pending_log_empty_.load(std::memory_order_relaxed)) FlushLog();
  return seq;
}

uint64_t RowSpool::AppendLocked(std::string_view body) {
  if (!error_.empty()) return 0;
  const auto size = static_cast<int64_t>(kHeaderSize + body.size());
  if (write_fd_ < 0 || segments_.empty() ||
      (segments_.back().bytes > 0 && segments_.back().bytes + size > segment_bytes_)) {
    const bool keep_last =
        write_fd_ < 0 && !segments_.empty() && segments_.back().bytes + size <= segment_bytes_;
    if (!OpenWriteSegment(keep_last ? segments_.back().first_seq : next_seq_)) {
      NoteLog();
      return 0;
    }
  }
  DropOldestForSize(size);

  const uint64_t seq = next_seq_;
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
      pending_log_.push_back("MQTT spool: a row could not be written to " + segment.path + ": " +
                             SystemError(err) + "; the row is not published");
      NoteLog();
      return 0;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  segment.bytes += size;
  segment.last_seq = seq;
  total_bytes_ += size;
  ++next_seq_;
  ++counters_.rows_appended;
  dirty_ = true;
  NoteLog();
  return seq;
}

void RowSpool::NoteLog() {
  pending_log_empty_.store(pending_log_.empty(), std::memory_order_relaxed);
}

uint64_t RowSpool::UnackedRows(const Segment& s) const {
  if (s.last_seq == 0) return 0;
  const uint64_t from = std::max(s.first_seq, acked_seq_ + 1);
  return s.last_seq >= from ? s.last_seq - from + 1 : 0;
}

void RowSpool::DropOldestForSize(int64_t incoming) {
  while (total_bytes_ + incoming > max_bytes_ && segments_.size() > 1) {
    Segment& oldest = segments_.front();
    const uint64_t rows = UnackedRows(oldest);
    if (rows > 0) {
      if (drop_run_rows_ == 0) drop_run_since_ = LocalTimeText(time(nullptr));
      drop_run_rows_ += rows;
      counters_.rows_dropped += rows;
    }
    total_bytes_ -= oldest.bytes;
    unlink(oldest.path.c_str());
    segments_.pop_front();
  }
  if (drop_run_rows_ > drop_run_logged_rows_) {
    const int64_t now = time(nullptr);
    if (drop_run_logged_rows_ == 0 || now - drop_run_last_log_ >= kDropReminderSeconds) {
      LogDropSummary();
      drop_run_last_log_ = now;
    }
  }
}

void RowSpool::LogDropSummary() {
  constexpr int64_t kMiB = 1024 * 1024;
  const std::string limit = max_bytes_ % kMiB == 0 ? std::to_string(max_bytes_ / kMiB) + " MB"
                                                   : std::to_string(max_bytes_) + " bytes";
  pending_log_.push_back("MQTT spool full (" + limit + "): " + std::to_string(drop_run_rows_) +
                         " rows dropped since " + drop_run_since_ + ", oldest first");
  drop_run_logged_rows_ = drop_run_rows_;
}

void RowSpool::RemoveAckedSegments() {
  // The last segment is the one appended to; it goes when it is full and acked.
  while (segments_.size() > 1 && UnackedRows(segments_.front()) == 0) {
    total_bytes_ -= segments_.front().bytes;
    unlink(segments_.front().path.c_str());
    segments_.pop_front();
  }
}

void RowSpool::Sync() {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_ || write_fd_ < 0) return;
    dirty_ = false;
    fd = dup(write_fd_);
  }
  if (fd >= 0) {
    fdatasync(fd);
    close(fd);
  }
}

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
  for (;;) {
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [&](const Segment& s) { return s.first_seq >= read_.first_seq; });
    if (it == segments_.end()) return std::nullopt;
    if (it->first_seq != read_.first_seq) read_ = {it->first_seq, 0};
    if (read_.offset >= it->bytes) {
      if (std::next(it) == segments_.end()) return std::nullopt;
      read_ = {std::next(it)->first_seq, 0};
      continue;
    }
    if (read_fd_seq_ != it->first_seq || read_fd_ < 0) {
      if (read_fd_ >= 0) close(read_fd_);
      read_fd_ = open(it->path.c_str(), O_RDONLY | O_CLOEXEC);
      read_fd_seq_ = it->first_seq;
    }
    const int fd = read_fd_;
    if (fd < 0) {
      pending_log_.push_back("MQTT spool: " + it->path + " cannot be read: " + SystemError(errno) +
                             "; its rows are skipped");
      read_ = {it->first_seq, it->bytes};
      continue;
    }
    Record r;
    size_t size = 0;
    bool ok = false;
    char header[kHeaderSize];
    if (read_.offset + static_cast<int64_t>(kHeaderSize) <= it->bytes &&
        PreadAll(fd, header, kHeaderSize, read_.offset) && GetU32(header) == kMagic) {
      const uint32_t len = GetU32(header + 4);
      if (len <= kMaxBody && read_.offset + static_cast<int64_t>(kHeaderSize + len) <= it->bytes) {
        read_buffer_.resize(kHeaderSize + len);
        std::memcpy(read_buffer_.data(), header, kHeaderSize);
        ok = PreadAll(fd, read_buffer_.data() + kHeaderSize, len,
                      read_.offset + static_cast<int64_t>(kHeaderSize)) &&
             ParseRecord(read_buffer_, &r, &size);
      }
    }
    if (!ok) {
      // Damage: find the next whole record in the rest of the segment.
      const auto rest = static_cast<size_t>(it->bytes - read_.offset);
      read_buffer_.resize(rest);
      size_t next = std::string_view::npos;
      if (PreadAll(fd, read_buffer_.data(), rest, read_.offset)) {
        next = FindNextRecord(read_buffer_);
      }
      const bool known =
          std::find(known_damage_.begin(), known_damage_.end(),
                    std::make_pair(it->first_seq, read_.offset)) != known_damage_.end();
      if (!known) {
        ++counters_.damaged_records;
        pending_log_.push_back("MQTT spool: damaged record in " + it->path + " at byte " +
                               std::to_string(read_.offset) + " skipped");
      }
      read_.offset =
          next == std::string_view::npos ? it->bytes : read_.offset + static_cast<int64_t>(next);
      continue;
    }
    read_.offset += static_cast<int64_t>(size);
    if (r.seq <= acked_seq_) continue;
    return r;
  }
}

void RowSpool::Rewind() {
  std::lock_guard lock(mutex_);
  RewindLocked();
}

void RowSpool::RewindLocked() {
  read_ = {segments_.empty() ? next_seq_ : segments_.front().first_seq, 0};
}

void RowSpool::AckThrough(uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    if (seq <= acked_seq_) return;
    acked_seq_ = std::min(seq, next_seq_ - 1);
    char buf[12];
    PutU64(buf, acked_seq_);
    PutU32(buf + 8, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(buf), 8)));
    if (acked_fd_ >= 0 && pwrite(acked_fd_, buf, sizeof buf, 0) != sizeof buf) {
      pending_log_.push_back("MQTT spool: the acknowledged position cannot be saved in " + folder_ +
                             ": " + SystemError(errno) +
                             "; after a restart some rows are sent twice");
    }
    RemoveAckedSegments();
    // The broker takes rows again: a run of drops has ended.
    if (drop_run_rows_ > 0 && total_bytes_ < max_bytes_ / 2) {
      if (drop_run_rows_ > drop_run_logged_rows_) LogDropSummary();
      drop_run_rows_ = 0;
      drop_run_logged_rows_ = 0;
    }
    NoteLog();
  }
  if (!pending_log_empty_.load(std::memory_order_relaxed)) FlushLog();
}

RowSpool::Counters RowSpool::GetCounters() const {
  std::lock_guard lock(mutex_);
  Counters c = counters_;
  c.bytes = total_bytes_;
  for (const Segment& s : segments_) c.rows_pending += UnackedRows(s);
  return c;
}
