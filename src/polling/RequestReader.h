#pragma once

// Request strings from outside the configuration (a web page, a script): tag texts joined
// by "&", answered with the current values as text, HTML or XML. They are read through the
// pollers of the controllers the load already has: nothing is written, no controller the
// configuration does not name is asked, and the cycle's own jobs go on between them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/FormatSettings.h"
#include "model/Tag.h"
#include "model/Variant.h"
#include "polling/ControllerPool.h"

enum AnswerFormat : uint8_t { kAnswerText, kAnswerHtml, kAnswerXml };

// The tags a request string names, one per tag text whose NAD `served` accepts, into
// `list`, with the tag text (less its write part) as full name and the write text kept.
// True when any segment was a tag text. A write value beyond the single range raises
// OverflowError.
bool ParseRequestString(std::string_view request, TagGroup& list,
                        const std::function<bool(int32_t nad)>& served);

// The answer: per tag its full name and the value text of its value in `values` (same
// order), "?" for none. Names and values are escaped in the markup formats.
std::string FormatRequestAnswer(const TagGroup& tags,
                                std::span<const std::optional<Variant>> values, AnswerFormat format,
                                const FormatSettings& settings);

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
