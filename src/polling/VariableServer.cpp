/*
 * Keeps tags current over a set of controller connections, in two ways. Groups given to Connect
 * are sorted by NAD into one group per controller, which UpdateVars refreshes in turn; request
 * strings are parsed into a temporary group, updated at once and turned into an answer document or
 * a list of value texts. Waits can run events that call back in, so two flags steer the overlap:
 * reading_ marks an update in progress, which ReadWriteVars waits out, and gate_open_, while
 * closed, makes UpdateVars stop before its next group. Parsing and answer layout are free
 * functions that use no server state.
 */
#include "polling/VariableServer.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "model/ValueText.h"

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Names come from outside request strings; in markup they must stay text.
void AppendEscaped(std::string& out, std::string_view text) {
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

// Bytes up to 0x20 count as blank, control characters included, and so does an empty text. Without
// the cast, bytes from 0x80 up would be negative where char is signed and pass as blank.
bool IsBlankText(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x20) return false;
  }
  return true;
}

// The unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 gives
// 0x20, so 32 ticks. Widening to 64 bits comes before abs, since the lowest 32-bit value has no
// positive counterpart.
int64_t TickDistance(uint32_t from, uint32_t to) {
  return std::abs(static_cast<int64_t>(static_cast<int32_t>(to - from)));
}

}  // namespace

VariableServer::VariableServer() = default;

VariableServer::~VariableServer() {
  tag_group_list_.ClearWithoutFreeing();
  for (const auto& g : controller_tag_groups_) {
    if (g) g->ClearWithoutFreeing();
  }
  controller_tag_groups_.Clear();
  connection_list_.Clear();
}

void VariableServer::SetPumpHook(PumpHook hook) {
  // Copied here first, because the move below leaves hook unusable.
  pump_hook_ = hook;
  connection_list_.SetPumpHook(std::move(hook));
}

void VariableServer::SetTickSource(TickSource source) {
  // ReadWriteVars calls tick_source_ without testing it, so an empty source is replaced by
  // TickCount; the connection list is handed the source as it was given.
  tick_source_ = source ? source : TickSource(TickCount);
  connection_list_.SetTickSource(std::move(source));
}

void VariableServer::Clear() {
  // An UpdateVars called or resumed while the connections are being cleared finds the gate closed
  // and returns.
  gate_open_ = false;
  connection_list_.Clear();
  gate_open_ = true;
}

void VariableServer::UpdateAll(TagGroup& group) {
  // A copy of the list: an event run during a wait may clear the connections, and the one
  // being served must outlive its own Update.
  const std::vector<ControllerConnectionPtr> items = connection_list_.Items();
  // Nothing is caught here: an error in one connection ends the round and reaches the caller,
  // which then gives up the whole request. UpdateGroup instead goes on with the next connection.
  for (const auto& v : items) {
    if (v) v->Update(group);
  }
}

void VariableServer::UpdateGroup(TagGroup& group) {
  // Must drop again on the way out, or ReadWriteVars would run into its time limit at every call;
  // catching inside the loop keeps a std::exception from skipping that.
  reading_ = true;
  const std::vector<ControllerConnectionPtr> items = connection_list_.Items();
  for (const auto& v : items) {
    if (!v) continue;
    try {
      v->Update(group);
    } catch (const std::exception& e) {
      // The connection has kept its state (a broken allocation is downloaded again at its
      // next update); the other connections are still served.
      v->NoteRaisedError(e.what());
    }
  }
  reading_ = false;
}

void VariableServer::UpdateGroupExclusive(TagGroup& group) {
  // Keeps an UpdateVars that an event starts during this update from beginning a group of its own.
  gate_open_ = false;
  UpdateGroup(group);
  gate_open_ = true;
}

void VariableServer::Connect(const TagGroupPtr& tag_group, const VariableServerUpdateHook&) {
  tag_group_list_.Add(tag_group);
  if (!tag_group) return;
  for (const auto& t : *tag_group) {
    if (!t) continue;
    // The first tag of a new NAD makes the connection and its group together: tags of 1000, 1000
    // and 2000 make two of each. A NAD of 0 or less gets neither.
    if (!connection_list_.GetByNAD(t->NAD()) && t->NAD() > 0) {
      connection_list_.AddNewControllerByNAD(t->NAD());
      auto group = std::make_shared<TagGroup>();
      group->SetNAD(t->NAD());
      controller_tag_groups_.Add(std::move(group));
    }
    // Only a group made by a Connect files the tags of its NAD.
    const int32_t index = controller_tag_groups_.IndexOfNAD(t->NAD());
    if (index >= 0) controller_tag_groups_[index]->Add(t);
  }
}

// Takes out the tags and the group itself; the connections and the per-controller groups stay,
// even when a group is left empty.
void VariableServer::Disconnect(const TagGroupPtr& tag_group, const VariableServerUpdateHook&) {
  if (!tag_group) return;
  for (const auto& t : *tag_group) {
    if (!t) continue;
    const int32_t index = controller_tag_groups_.IndexOfNAD(t->NAD());
    if (index >= 0) controller_tag_groups_[index]->Remove(t);
  }
  tag_group_list_.Remove(tag_group);
}

void VariableServer::UpdateVars() {
  // A copy, so that a Connect run by an event during a wait cannot upset the loop; its shared
  // pointers keep the groups alive.
  const std::vector<TagGroupPtr> groups = controller_tag_groups_.Items();
  for (const auto& g : groups) {
    // Tested before each group, as the gate may have closed during the last one. Leaving here also
    // skips update_proc_.
    if (!gate_open_) return;
    if (g) UpdateGroup(*g);
  }
  if (update_proc_) update_proc_();
}

std::string VariableServer::ReadWriteVars(const std::string& input_str) {
  const uint32_t start = tick_source_();
  bool timed_out = false;
  // Waits for the running update in steps of about 1 ms, with the pump hook run in each, until
  // more than kBusyWaitTime ticks have passed.
  while (reading_ && !timed_out) {
    if (pump_hook_) pump_hook_();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timed_out = TickDistance(start, tick_source_()) > kBusyWaitTime;
  }
  // A wait that ran out gives up even if reading_ dropped in its last round. The caller gets the
  // same empty string as after an error.
  if (reading_ || timed_out) return {};

  reading_ = true;
  std::string answer;
  TagGroup group;
  try {
    // True as soon as one segment is a tag text, so a request whose controllers were all refused
    // still gets an answer: an empty one as text, a document without items in markup.
    if (ParseInputStr(input_str, group)) {
      UpdateAll(group);
      answer = BuildOutputStr(group);
    }
  } catch (const std::exception&) {
    // Any error makes the whole answer empty.
    answer.clear();
  }
  group.Clear();
  reading_ = false;
  return answer;
}

bool VariableServer::SyncRW(const std::string& input_str,
                            std::vector<std::string>* output_str_list) {
  if (output_str_list == nullptr) return false;
  // Blank input succeeds with nothing to do, and the caller's list keeps what it held.
  if (IsBlankText(input_str)) return true;

  reading_ = true;
  TagGroup group;
  bool result = false;
  try {
    output_str_list->clear();
    if (ParseInputStr(input_str, group)) {
      UpdateAll(group);
      result = true;
      // One entry per accepted tag, in request order. A tag without a variable adds an empty text,
      // which holds its place, and makes the result false while the other values are still
      // delivered. Tags of refused controllers have no entry.
      for (const auto& t : group) {
        if (t && t->Variable()) {
          output_str_list->push_back(FormatValueText(t->Variable()->Value().ToDouble(), settings_));
        } else {
          output_str_list->emplace_back();
          result = false;
        }
      }
    }
  } catch (const std::exception&) {
    // Texts added before the error stay in the list, so its contents count for nothing without a
    // true result.
    result = false;
  }
  group.Clear();
  reading_ = false;
  return result;
}

bool VariableServer::ParseInputStr(const std::string& input_str, TagGroup& list) {
  // Parsing can add connections: with auto_create_controllers_ set, an unknown NAD above 0 gets
  // one on its first tag, and later tags find it. This happens before UpdateAll copies the list,
  // so the new connection serves the same request.
  return ParseRequestString(input_str, list, [this](int32_t nad) {
    if (connection_list_.GetByNAD(nad)) return true;
    if (!auto_create_controllers_ || nad <= 0) return false;
    connection_list_.Add(std::make_shared<ControllerConnection>(nad));
    return true;
  });
}

// Splits at every "&" and keeps the tags whose NAD served accepts. Segments that are no tag text
// are passed over without an error; the result tells whether any segment was one, not whether the
// list has tags. An exception from ParseTagText goes through to the caller, with the tags listed
// so far left in place.
bool ParseRequestString(std::string_view input_str, TagGroup& list,
                        const std::function<bool(int32_t nad)>& served) {
  list.Clear();
  bool result = false;
  std::string_view rest = input_str;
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
    if (segment.empty()) continue;

    int32_t nad = 0, array_index = -1;
    std::string name, write_text;
    if (!ParseTagText(segment, nad, name, array_index, write_text)) continue;
    result = true;
    if (!served(nad)) continue;

    // The name shown in answers leaves out the write part: "c1000.level=5" becomes "c1000.level".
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

std::string VariableServer::FormatOutputVar(const Tag* tag) const {
  std::string out;
  // A null tag gives an empty name and "?". The value text is a temporary that lives until the
  // call ends, which is enough because its characters are copied into out.
  AppendAnswerItem(out, tag ? std::string_view(tag->FullName()) : std::string_view(),
                   tag && tag->Variable()
                       ? FormatValueText(tag->Variable()->Value().ToDouble(), settings_)
                       : std::string("?"),
                   output_type_);
  return out;
}

std::string VariableServer::BuildOutputStr(const TagGroup& list) const {
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(list.Count()));
  // Every tag gives an item, null or unread ones too, so items and tags keep the same positions.
  for (int32_t i = 0; i < list.Count(); ++i) items.push_back(FormatOutputVar(list[i].get()));
  return JoinAnswerItems(items, output_type_);
}

void AppendAnswerItem(std::string& out, std::string_view name, std::string_view value,
                      AnswerFormat format) {
  // Appends to out without clearing it. Only the markup formats escape; text takes name and value
  // as they are.
  switch (format) {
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

std::string JoinAnswerItems(const std::vector<std::string>& items, AnswerFormat format) {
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
  // The separator goes before each item but the first, so none trails: three text items give
  // "a=1&b=2&c=3".
  std::string out = head;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += between;
    out += items[i];
  }
  out += tail;
  return out;
}
