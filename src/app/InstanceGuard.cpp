/*
 * Counts the running copies of the program per configuration and user with two locked files and a
 * datagram socket. CheckPreviousInstance takes an exclusive lock on the record file, probes the
 * second file to learn whether a counted copy still lives, then updates the count or refuses. A
 * counted copy keeps its shared lock and its socket until Release, which undoes the count under
 * the same record lock. A refused start sends a datagram to the copy counted last and closes its
 * files.
 */
#include "app/InstanceGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

constexpr char kShowRequest[] = "show";

// FNV-1a in 64 bits. It turns a path of any length and with any characters into a fixed-length
// part of a file name; the same key must give the same result in every copy, or they would not
// find each other.
uint64_t Fnv1a64(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A fixed byte order, independent of the machine: 1000 is stored as E8 03 00 00. The shifts work
// on the unsigned value, so negative numbers survive the round trip through GetLe32.
void PutLe32(unsigned char* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

int32_t GetLe32(const unsigned char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(u);
}

[[noreturn]] void RaiseLastError(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

// flock that is not cut short by a signal.
int FlockRetry(int fd, int op) {
  int r;
  do {
    r = flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

sockaddr_un AbstractAddress(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract names start with a zero byte and vanish with the socket, so a
  // killed copy leaves nothing behind.
  const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  // The length covers just the bytes in use. In an abstract name trailing zeros count as part of
  // the name, so sender and listener must arrive at the same length to meet.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

}  // namespace

InstanceGuard::InstanceGuard(std::string key, std::string runtime_dir)
    : key_(std::move(key)), runtime_dir_(std::move(runtime_dir)) {
  // The longest name has 43 characters: 16 of prefix, up to 10 digits of user id, a dash and 16
  // hex digits. The user id keeps users who share /tmp apart.
  char name[64];
  std::snprintf(name, sizeof name, "VemtaNiloLogger-%u-%016llx", static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(Fnv1a64(key_)));
  instance_mapping_name_ = name;
}

InstanceGuard::~InstanceGuard() {
  Release();
}

std::string InstanceGuard::DefaultRuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative path is passed over, as it would mean another directory for a copy started
  // elsewhere.
  if (dir != nullptr && dir[0] == '/') {
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return "/tmp";
}

bool InstanceGuard::CheckPreviousInstance(int32_t app_handle, int32_t limit) {
  const std::string base = runtime_dir_ + "/" + instance_mapping_name_;
  // With O_EXCL an existing file shows up as EEXIST, which is the normal case for a later start;
  // other errors, such as a missing directory, are raised.
  record_file_ = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (record_file_ < 0) {
    if (errno != EEXIST) RaiseLastError("Cannot create " + base + ".lock");
    // The record exists; one we cannot open means another copy owns it, and this
    // start ends quietly without disturbing it.
    record_file_ = open((base + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (record_file_ < 0) {
      // Tells the caller that this start ended without being counted.
      instance_counted_ = false;
      return true;
    }
  }
  alive_file_ = open((base + ".alive").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (alive_file_ < 0) {
    instance_counted_ = false;
    return true;
  }

  // Held until the unlock below, so that reading the record, probing the second file and writing
  // the new count are one step to other starts.
  if (FlockRetry(record_file_, LOCK_EX) != 0) RaiseLastError("Cannot lock " + base + ".lock");
  SharedInstanceRecord record = ReadRecord();
  bool may_run;
  // An exclusive lock is granted only when nobody holds a shared one. The kernel drops the locks
  // of a killed process, which is why this also works after a crash.
  if (flock(alive_file_, LOCK_EX | LOCK_NB) == 0) {
    // No counted copy is alive: whatever count the record holds is stale.
    record.instance_count = 0;
    may_run = true;
  } else {
    // With limit 2 and a count of 1 this copy may run and the count becomes 2; the next start
    // finds 2 < 2 false and is refused.
    may_run = record.instance_count < limit;
  }
  if (may_run) {
    // Turns the exclusive lock of the probe into a shared one, or takes a first shared one. Left
    // exclusive, it would block the next permitted copy here while that copy holds the record
    // lock.
    FlockRetry(alive_file_, LOCK_SH);
    record.last_app_handle = app_handle;
    record.instance_count += 1;
    WriteRecord(record);
    checked_in_ = true;
  } else {
    instance_counted_ = false;
  }
  flock(record_file_, LOCK_UN);

  if (!may_run) {
    // Uses the handle read under the lock, that of the copy counted last.
    SendShowRequest(record.last_app_handle);
    // checked_in_ is still false here, so this only closes the files and leaves the count alone.
    Release();
    return true;
  }
  ListenForShowRequests(app_handle);
  return false;
}

void InstanceGuard::Release() {
  if (show_socket_ >= 0) close(show_socket_);
  show_socket_ = -1;
  // Only a copy that added itself to the count may take itself out.
  if (checked_in_ && instance_counted_ && record_file_ >= 0 &&
      FlockRetry(record_file_, LOCK_EX) == 0) {
    SharedInstanceRecord record = ReadRecord();
    record.instance_count -= 1;
    WriteRecord(record);
    // Closing gives up the shared lock. It happens while the record is still locked, so another
    // start sees the lower count and the freed lock together.
    close(alive_file_);
    alive_file_ = -1;
    flock(record_file_, LOCK_UN);
  }
  // Cleared along with the descriptors below, which makes a second call do nothing.
  checked_in_ = false;
  if (alive_file_ >= 0) close(alive_file_);
  alive_file_ = -1;
  if (record_file_ >= 0) close(record_file_);
  record_file_ = -1;
}

InstanceGuard::SharedInstanceRecord InstanceGuard::ReadRecord() const {
  unsigned char raw[8] = {};
  // A record file shorter than 8 bytes (just created) reads as zeros.
  if (pread(record_file_, raw, sizeof raw, 0) < 0) RaiseLastError("Cannot read instance record");
  return {GetLe32(raw), GetLe32(raw + 4)};
}

void InstanceGuard::WriteRecord(const SharedInstanceRecord& record) const {
  unsigned char raw[8];
  PutLe32(raw, record.last_app_handle);
  PutLe32(raw + 4, record.instance_count);
  // A partial write counts as a failure too, since it would leave handle and count from different
  // states.
  if (pwrite(record_file_, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    RaiseLastError("Cannot write instance record");
  }
}

std::string InstanceGuard::SocketName(int32_t app_handle) const {
  return instance_mapping_name_ + "-" + std::to_string(app_handle);
}

void InstanceGuard::ListenForShowRequests(int32_t app_handle) {
  // Non-blocking, so that draining the requests never stalls the running copy.
  show_socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (show_socket_ < 0) return;
  socklen_t len = 0;
  const sockaddr_un addr = AbstractAddress(SocketName(app_handle), len);
  // Without the socket this copy still runs; later starts just cannot wake it.
  if (bind(show_socket_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    close(show_socket_);
    show_socket_ = -1;
  }
}

void InstanceGuard::SendShowRequest(int32_t app_handle) const {
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  socklen_t len = 0;
  const sockaddr_un addr = AbstractAddress(SocketName(app_handle), len);
  // Delivery is not checked: the running copy may be gone or busy, as with a
  // posted window message.
  sendto(s, kShowRequest, sizeof kShowRequest - 1, MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&addr), len);
  close(s);
}

bool InstanceGuard::TakeShowRequest() {
  if (show_socket_ < 0) return false;
  // Several waiting requests come back as a single true. The queue has to be emptied, or the
  // descriptor would stay readable and wake the caller's poll again. The content is not examined:
  // a datagram's arrival is the request.
  bool any = false;
  char buf[64];
  while (recv(show_socket_, buf, sizeof buf, MSG_DONTWAIT) >= 0) any = true;
  return any;
}
