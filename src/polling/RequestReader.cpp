#include "polling/RequestReader.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "model/ValueText.h"

namespace {

// Filled in by the pollers, read by the caller; shared, so that a poller that answers
// after the caller gave up still has somewhere to write.
struct Answers {
  std::mutex mutex;
  std::condition_variable done;
  size_t waiting = 0;
  std::vector<std::optional<Variant>> values;  // per tag of the request
};

}  // namespace

RequestAnswer ReadRequestString(ControllerPool& pool, const std::string& request,
                                AnswerFormat format, const FormatSettings& settings,
                                std::chrono::milliseconds timeout) {
  TagGroup list;
  try {
    ParseRequestString(request, list, [&pool](int32_t nad) { return pool.HasController(nad); });
  } catch (const std::exception& e) {
    // A write value beyond the single range: a write all the same.
    return {RequestAnswer::Outcome::kWrites, e.what()};
  }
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
  for (int32_t i = 0; i < list.Count(); ++i) {
    auto& [tags, positions] = per_controller[list[i]->NAD()];
    if (!tags) tags = std::make_shared<TagGroup>();
    tags->Add(list[i]);
    positions.push_back(static_cast<size_t>(i));
  }
  auto answers = std::make_shared<Answers>();
  answers->values.resize(static_cast<size_t>(list.Count()));
  answers->waiting = per_controller.size();
  for (auto& [nad, part] : per_controller) {
    auto done = [answers, positions = part.second](bool /*answered*/,
                                                   std::vector<std::optional<Variant>> values) {
      std::lock_guard lock(answers->mutex);
      for (size_t i = 0; i < positions.size() && i < values.size(); ++i) {
        answers->values[positions[i]] = std::move(values[i]);
      }
      if (--answers->waiting == 0) answers->done.notify_all();
    };
    // A controller the load dropped meanwhile: its tags stay unread.
    if (!pool.ReadOnce(nad, part.first, done)) done(false, {});
  }

  std::unique_lock lock(answers->mutex);
  if (!answers->done.wait_for(lock, timeout, [&] { return answers->waiting == 0; })) {
    return {RequestAnswer::Outcome::kTimedOut,
            "a controller did not answer within " + std::to_string(timeout.count()) + " ms"};
  }
  std::vector<std::string> items;
  items.reserve(answers->values.size());
  for (size_t i = 0; i < answers->values.size(); ++i) {
    const std::optional<Variant>& value = answers->values[i];
    std::string item;
    AppendAnswerItem(item, list[static_cast<int32_t>(i)]->FullName(),
                     value ? FormatValueText(value->ToDouble(), settings) : std::string("?"),
                     format);
    items.push_back(std::move(item));
  }
  return {RequestAnswer::Outcome::kAnswered, JoinAnswerItems(items, format)};
}
