/*
 * Answers a request string by parsing it into tags, grouping them by controller and handing the
 * pool one read per controller, then blocking until every read has reported or the timeout runs
 * out. The reads may finish on other threads, so their values meet the caller in a shared block
 * under a mutex, each put back at its tag's position in the request. A request with a write value
 * is turned down before any read is posted. The answer text is built last, on the calling thread.
 */
#include "polling/RequestReader.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/ValueText.h"

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Names come from outside request strings; in markup they must stay text.
void AppendEscaped(std::string& out, std::string_view text) {
  // One pass over the input, with the output never scanned again, so the ampersand of an entity
  // just added is not escaped a second time.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// One tag of an answer, its name and value text escaped for the format.
void AppendItem(std::string& out, std::string_view name, std::string_view value,
                AnswerFormat format) {
  switch (format) {
    // No escaping here. A name that came through ParseRequestString cannot hold "&", as the
    // request was split there, so it cannot be taken for the separator between items.
    case kAnswerText:
      out.append(name).append("=").append(value);
      break;
    case kAnswerHtml:
      AppendEscaped(out, name);
      out += '=';
      AppendEscaped(out, value);
      break;
    case kAnswerXml:
      out += "<var><name>";
      AppendEscaped(out, name);
      out += "</name><value>";
      AppendEscaped(out, value);
      out += "</value></var>";
      break;
  }
}

// The answer around its items, as a whole text, HTML or XML document.
std::string JoinItems(const std::vector<std::string>& items, AnswerFormat format) {
  // What stays empty here adds nothing: text has no head or tail, so two items give "a=1&b=2" and
  // no items give an empty string, while the markup formats still give a whole document.
  std::string head, between, tail;
  switch (format) {
    case kAnswerText:
      between = "&";
      break;
    case kAnswerHtml:
      head = std::string("<html><head></head><body>").append(kCrlf);
      between = std::string("<br>").append(kCrlf);
      tail = std::string(kCrlf).append("</body></html>");
      break;
    case kAnswerXml:
      head = std::string(kXmlHead).append(kCrlf).append("<data>").append(kCrlf);
      between = kCrlf;
      tail = std::string(kCrlf).append("</data>");
      break;
  }
  std::string out = head;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += between;
    out += items[i];
  }
  out += tail;
  return out;
}

// Filled in by the pollers, read by the caller; shared, so that a poller that answers
// after the caller gave up still has somewhere to write.
struct Answers {
  // Guards waiting and values; the callbacks and the waiting caller all take it.
  std::mutex mutex;
  std::condition_variable done;
  // Controllers still to report, counted down once by each callback.
  size_t waiting = 0;
  std::vector<std::optional<Variant>> values;  // per tag of the request
};

}  // namespace

bool ParseRequestString(std::string_view request, TagGroup& list,
                        const std::function<bool(int32_t nad)>& served) {
  // Done before anything is parsed, so an empty request also leaves an empty list.
  list.Clear();
  bool result = false;
  std::string_view rest = request;
  while (!rest.empty()) {
    std::string_view segment;
    const size_t amp = rest.find('&');
    if (amp == std::string_view::npos) {
      segment = rest;
      rest = {};
    } else {
      segment = rest.substr(0, amp);
      // A "\" before "&" does not keep the "&" in the segment; it is only dropped.
      if (!segment.empty() && segment.back() == '\\') segment.remove_suffix(1);
      rest.remove_prefix(amp + 1);
    }
    // Skips the gap in "a&&b" and a leading "&".
    if (segment.empty()) continue;

    int32_t nad = 0, array_index = -1;
    std::string name, write_text;
    if (!ParseTagText(segment, nad, name, array_index, write_text)) continue;
    // Set before served is asked: the result can be true while the list stays empty, because every
    // tag belongs to a controller that was refused.
    result = true;
    if (!served(nad)) continue;

    // The full name is the segment up to its first "=", less a "\" right before it:
    // "c1000.level=5" is listed as "c1000.level".
    std::string full_name(segment);
    if (const size_t eq = full_name.find('='); eq != std::string::npos) {
      full_name.erase(eq);
      if (!full_name.empty() && full_name.back() == '\\') full_name.pop_back();
    }
    list.Add(std::make_shared<Tag>(std::move(full_name), std::move(name), nad, array_index,
                                   std::move(write_text)));
  }
  return result;
}

std::string FormatRequestAnswer(const TagGroup& tags,
                                std::span<const std::optional<Variant>> values, AnswerFormat format,
                                const FormatSettings& settings) {
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(tags.Count()));
  const std::optional<Variant> none;
  for (int32_t i = 0; i < tags.Count(); ++i) {
    const size_t at = static_cast<size_t>(i);
    // Both branches are const lvalues of one type, so the reference binds without copying a
    // Variant; a temporary in place of none would force a copy. Positions past the end of values
    // print "?".
    const std::optional<Variant>& value = at < values.size() ? values[at] : none;
    std::string item;
    AppendItem(item, tags[i]->FullName(),
               value ? FormatValueText(value->ToDouble(), settings) : std::string("?"), format);
    items.push_back(std::move(item));
  }
  return JoinItems(items, format);
}

RequestAnswer ReadRequestString(ControllerPool& pool, const std::string& request,
                                AnswerFormat format, const FormatSettings& settings,
                                std::chrono::milliseconds timeout) {
  TagGroup list;
  try {
    // Tags of controllers the pool does not have are dropped here, so they do not show up in the
    // answer, not even as "?".
    ParseRequestString(request, list, [&pool](int32_t nad) { return pool.HasController(nad); });
  } catch (const std::exception& e) {
    // A write value beyond the single range: a write all the same.
    return {RequestAnswer::Outcome::kWrites, e.what()};
  }
  // One write refuses the whole request, its plain reads included.
  for (const TagPtr& tag : list) {
    if (!tag->WriteValue().empty()) {
      return {RequestAnswer::Outcome::kWrites, tag->FullName() + " writes a value"};
    }
  }
  if (list.Count() == 0) {
    return {RequestAnswer::Outcome::kNoTag,
            "the request string names no tag of a controller this logger reads"};
  }

  // One read per controller, of its tags in request order.
  std::map<int32_t, std::pair<std::shared_ptr<TagGroup>, std::vector<size_t>>> per_controller;
  // Positions remember where each tag stood: tags of controllers 1000, 2000, 1000 give positions 0
  // and 2 to the first and 1 to the second.
  for (int32_t i = 0; i < list.Count(); ++i) {
    auto& [tags, positions] = per_controller[list[i]->NAD()];
    if (!tags) tags = std::make_shared<TagGroup>();
    tags->Add(list[i]);
    positions.push_back(static_cast<size_t>(i));
  }
  auto answers = std::make_shared<Answers>();
  answers->values.resize(static_cast<size_t>(list.Count()));
  // Set in full before the first ReadOnce. Counting up inside the loop would let a quick poller
  // bring it to 0 while other reads are still to be posted.
  answers->waiting = per_controller.size();
  for (auto& [nad, part] : per_controller) {
    // Owns a share of answers and its own copy of the positions, because it may run after this
    // function has timed out and its locals are gone.
    auto done = [answers, positions = part.second](bool /*answered*/,
                                                   std::vector<std::optional<Variant>> values) {
      std::lock_guard lock(answers->mutex);
      // Bounded by both sizes, as a refused read passes no values at all; the places not reached
      // stay empty.
      for (size_t i = 0; i < positions.size() && i < values.size(); ++i) {
        answers->values[positions[i]] = std::move(values[i]);
      }
      // Counts down whether or not the controller answered, so a failed read ends the wait too and
      // its tags come out as "?".
      if (--answers->waiting == 0) answers->done.notify_all();
    };
    // A controller the load dropped meanwhile: its tags stay unread.
    if (!pool.ReadOnce(nad, part.first, done)) done(false, {});
  }

  std::unique_lock lock(answers->mutex);
  // The condition is tested before sleeping, so reads that finished earlier need no notification.
  // The timeout covers the wait for all controllers together, and running out does not cancel the
  // reads already posted.
  if (!answers->done.wait_for(lock, timeout, [&] { return answers->waiting == 0; })) {
    return {RequestAnswer::Outcome::kTimedOut,
            "a controller did not answer within " + std::to_string(timeout.count()) + " ms"};
  }
  // With waiting at 0 every callback has stored its values, so none changes them during
  // formatting.
  return {RequestAnswer::Outcome::kAnswered,
          FormatRequestAnswer(list, answers->values, format, settings)};
}
