#pragma once

// Request strings from outside the configuration (a web page, a script), answered as the
// variable server answers them, but read through the pollers of the controllers the load
// already has: nothing is written, no controller the configuration does not name is
// asked, and the cycle's own jobs go on between them.

#include <chrono>
#include <string>

#include "model/FormatSettings.h"
#include "polling/ControllerPool.h"
#include "polling/VariableServer.h"

struct RequestAnswer {
  enum class Outcome : uint8_t {
    kAnswered,  // text is the answer; unread tags show "?"
    kNoTag,     // no tag text of a controller of the load
    kWrites,    // a tag text writes a value: refused
    kTimedOut   // a controller took longer than the caller would wait
  };
  Outcome outcome = Outcome::kNoTag;
  std::string text;  // the answer, or a short reason
};

// Blocks the calling thread until every controller the request names has answered or
// `timeout` has passed. Any thread.
RequestAnswer ReadRequestString(ControllerPool& pool, const std::string& request,
                                AnswerFormat format, const FormatSettings& settings,
                                std::chrono::milliseconds timeout);
