#pragma once

#include <string>

// Keeps a second copy of the program from writing the files of a running one:
// the data file, the program log, their rotated copies and the MQTT spool, all
// named after one base name in one folder. The single-instance guard goes by
// the configuration's path and misses two configurations of one name given the
// same --data-dir, or one configuration reached through a bind mount; this lock
// goes by what is written. It is an advisory lock on <base name>.lock beside
// the data file, so it follows that folder's identity (device and inode)
// however the folder is reached, and the system drops it when the holder ends,
// killed or not.
class OutputLock {
 public:
  enum class Outcome {
    kTaken,
    kHeldByAnother,  // another running copy writes these files
    kUnavailable,    // no lock file can be made or locked here (Error() tells why)
  };

  explicit OutputLock(std::string base_name);
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  // Takes the lock for as long as this object lives. holder names this copy to
  // a later one that is refused (its process and configuration).
  Outcome Take(const std::string& holder);

  const std::string& FileName() const { return file_name_; }
  // After kHeldByAnother: what the holding copy wrote about itself; empty when
  // it has not written it yet.
  const std::string& Holder() const { return holder_; }
  // After kUnavailable: the system's reason.
  const std::string& Error() const { return error_; }

 private:
  std::string file_name_;
  std::string holder_;
  std::string error_;
  int fd_ = -1;
};
