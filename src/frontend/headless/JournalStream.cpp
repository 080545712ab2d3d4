/*
 * Decides whether a descriptor leads to the journal, and gives the prefix that marks a line's
 * severity there.
 */
#include "frontend/headless/JournalStream.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  char rest = 0;
  // The extra %c catches trailing text: "8:1234" converts two items and passes, "8:1234x" converts
  // three and "8" one, so both are refused.
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

bool IsJournalStream(int fd) {
  return IsJournalStream(fd, std::getenv("JOURNAL_STREAM"));
}

const char* JournalPrefix(Severity severity) {
  switch (severity) {
    case Severity::kError:
      return "<3>";
    case Severity::kWarning:
      return "<4>";
    case Severity::kInfo:
      break;
  }
  return "<6>";
}
