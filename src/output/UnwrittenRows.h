#pragma once

#include <cstdint>
#include <string>

#include "model/FormatSettings.h"
#include "model/Time.h"

// The rows that did not reach the data file since it was last written, told
// in one line once writing works again, so a gap in the file has a count and
// a time span beside it.
class UnwrittenRows {
 public:
  void Add(Instant row_time);
  int64_t Count() const { return count_; }
  // "14 rows not written between 16:37:41 and 16:37:55"; with dates when the
  // span crosses midnight.
  std::string Summary(const FormatSettings& settings) const;
  void Clear() { count_ = 0; }

 private:
  int64_t count_ = 0;
  Instant first_;
  Instant last_;
};
