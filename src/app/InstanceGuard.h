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
class InstanceGuard {
 public:
  // key identifies the program copy (the configuration's full path; its letter
  // case counts). runtime_dir holds the record files.
  explicit InstanceGuard(std::string key, std::string runtime_dir = DefaultRuntimeDir());
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // False when this copy may run (it has been counted), true when it must end at
  // once. app_handle names this copy to later starts (the process id); limit is
  // the number of copies that may run at once. Raises std::system_error when the
  // record cannot be created.
  bool CheckPreviousInstance(int32_t app_handle, int32_t limit);

  // Takes this copy out of the count (only if it was counted) and closes
  // everything; the destructor does it too. Safe to call twice.
  void Release();

  bool InstanceCounted() const { return instance_counted_; }
  // The name the record files and the socket are derived from.
  const std::string& InstanceMappingName() const { return instance_mapping_name_; }

  // A descriptor that becomes readable when a later start asks this copy to
  // show itself; -1 while this copy is not counted.
  int ShowRequestHandle() const { return show_socket_; }
  // Drains pending requests; true when at least one arrived.
  bool TakeShowRequest();

  // $XDG_RUNTIME_DIR when set, otherwise /tmp.
  static std::string DefaultRuntimeDir();

 private:
  struct SharedInstanceRecord {
    int32_t last_app_handle = 0;
    int32_t instance_count = 0;
  };

  SharedInstanceRecord ReadRecord() const;
  void WriteRecord(const SharedInstanceRecord& record) const;
  void ListenForShowRequests(int32_t app_handle);
  void SendShowRequest(int32_t app_handle) const;
  std::string SocketName(int32_t app_handle) const;

  std::string key_;
  std::string runtime_dir_;
  std::string instance_mapping_name_;
  bool instance_counted_ = true;
  bool checked_in_ = false;
  int record_file_ = -1;
  int alive_file_ = -1;
  int show_socket_ = -1;
};
