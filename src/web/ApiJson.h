#pragma once

#include <string>
#include <vector>

#include "web/StatusModel.h"

// The bodies of the JSON endpoints. Times are texts as the data file writes
// them ("2026-12-14 17:20:01"), null for never; values are numbers, null for a
// tag that was unread ("?") or has not been read since the last load.

// /api/status: the logger, its controllers, the broker when there is one, and
// every tag with its latest value.
std::string StatusJson(const StatusSnapshot& snapshot);

// /api/values: {"time": ..., "values": {"c1000.level": 12.5, ...}}, the latest
// value of every tag under the name the data file gives it.
std::string ValuesJson(const StatusSnapshot& snapshot);

// /api/history: {"tag": ..., "minutes": ..., "points": [[unix_ms, value], ...]}.
std::string HistoryJson(const std::string& tag, int minutes,
                        const std::vector<HistoryPoint>& points);
