#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "output/Row.h"

// The message of one row on <Topic>/rows:
// {"time":"2026-12-14T16:05:41+01:00","seq":1234,"values":{"c1000.level":5,"c2000.x":null}}
// time is the row's local time with its offset from UTC; values lists the row's
// read and unread tags in column order under their data file labels, numbers
// with the data file's digits but always "." as decimal point, null for an
// unread tag (and for NaN or an infinity, which JSON cannot hold). Tags not due
// in the row's cycle are left out.
void AppendRowJson(std::string& out, const Row& row, uint64_t seq);

// The message with "replayed":true added: it was sent after waiting in the spool.
std::string MarkReplayed(std::string_view json);
