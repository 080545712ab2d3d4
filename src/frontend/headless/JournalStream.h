#pragma once

#include "logger/MainView.h"

// True when the descriptor fd is the stream that journal_stream names
// ("device:inode", as systemd puts it into JOURNAL_STREAM), so its lines go to
// the journal. A descriptor redirected elsewhere by a child's own shell does not
// match, and its lines stay plain.
bool IsJournalStream(int fd, const char* journal_stream);
// The same with this process's JOURNAL_STREAM.
bool IsJournalStream(int fd);

// The syslog priority the journal reads off the start of a line: "<3>" for
// errors, "<4>" warnings, "<6>" information.
const char* JournalPrefix(Severity severity);
