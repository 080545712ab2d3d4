#pragma once

#include <string>

#include "web/StatusModel.h"

// /metrics in the Prometheus text format (version 0.0.4): names with the vnl_
// prefix and their unit, counters ending in _total, one series per controller
// labelled with its NAD. A counter the poller does not know is left out rather
// than shown as 0.
std::string MetricsText(const StatusSnapshot& snapshot);
