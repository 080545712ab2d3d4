#pragma once

#include <cstdint>
#include <string>

// Lets only a limited number of copies run per configuration path. The copies
// share an 8-byte record in a file named after the path (the handle of the copy
// counted last, then the number of copies counted), updated under an flock so
// that copies started at the same instant are counted one after the other.
// Every counted copy also holds a shared flock on a second file for as long as
// it lives; a start that finds nobody holding it knows that every counted copy
// has ended or was killed, and starts the count afresh.
//
// A refused start asks the copy counted last to show itself through a datagram
// on an abstract Unix socket named after the path and that copy's handle.
class TInstanceGuard {
 public:
  // AKey identifies the program copy (the configuration's full path; its letter
  // case counts). ARuntimeDir holds the record files.
  explicit TInstanceGuard(std::string AKey, std::string ARuntimeDir = DefaultRuntimeDir());
  ~TInstanceGuard();
  TInstanceGuard(const TInstanceGuard&) = delete;
  TInstanceGuard& operator=(const TInstanceGuard&) = delete;

  // False when this copy may run (it has been counted), true when it must end at
  // once. AAppHandle names this copy to later starts (the process id); ALimit is
  // the number of copies that may run at once. Raises std::system_error when the
  // record cannot be created.
  bool CheckPreviousInstance(int32_t AAppHandle, int32_t ALimit);

  // Takes this copy out of the count (only if it was counted) and closes
  // everything; the destructor does it too. Safe to call twice.
  void Release();

  bool InstanceCounted() const { return fInstanceCounted; }
  // The name the record files and the socket are derived from.
  const std::string& InstanceMappingName() const { return fInstanceMappingName; }

  // A descriptor that becomes readable when a later start asks this copy to
  // show itself; -1 while this copy is not counted.
  int ShowRequestHandle() const { return fShowSocket; }
  // Drains pending requests; true when at least one arrived.
  bool TakeShowRequest();

  // $XDG_RUNTIME_DIR when set, otherwise /tmp.
  static std::string DefaultRuntimeDir();

 private:
  struct TSharedInstanceRecord {
    int32_t LastAppHandle = 0;
    int32_t InstanceCount = 0;
  };

  TSharedInstanceRecord ReadRecord() const;
  void WriteRecord(const TSharedInstanceRecord& ARecord) const;
  void ListenForShowRequests(int32_t AAppHandle);
  void SendShowRequest(int32_t AAppHandle) const;
  std::string SocketName(int32_t AAppHandle) const;

  std::string fKey;
  std::string fRuntimeDir;
  std::string fInstanceMappingName;
  bool fInstanceCounted = true;
  bool fCheckedIn = false;
  int fRecordFile = -1;
  int fAliveFile = -1;
  int fShowSocket = -1;
};
