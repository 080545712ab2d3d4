/*
 * Answers request strings and keeps connected tag groups up to date through one connection per
 * controller. ReadWriteVars and SyncRW parse a string into a temporary group, let the connections
 * serve it and format the result. Connect files tags into one group per NAD, and UpdateVars serves
 * those groups in turn. Two flags tie the paths together: reading_ marks a running exchange, which
 * ReadWriteVars waits for, and gate_open_, while false, stops UpdateVars before its next group.
 * Both matter because the pump hook can run other calls during a wait.
 */
#include "server/VariableServer.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "model/ValueText.h"

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view XMLHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Names come from outside request strings; in markup they must stay text.
void AppendEscaped(std::string& Out, std::string_view Text) {
  // One pass over the input, so the ampersands brought in by the replacements are not escaped
  // again.
  for (const char C : Text) {
    switch (C) {
      case '&':
        Out += "&amp;";
        break;
      case '<':
        Out += "&lt;";
        break;
      case '>':
        Out += "&gt;";
        break;
      case '"':
        Out += "&quot;";
        break;
      case '\'':
        Out += "&#39;";
        break;
      default:
        Out += C;
    }
  }
}

bool IsBlankText(std::string_view Text) {
  for (const char C : Text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as blank.
    if (static_cast<unsigned char>(C) > 0x20) return false;
  }
  return true;
}

// Distance in either direction across the wrap: from 0xFFFFFFF0 to 0x10 is 32. The 64-bit type
// keeps the absolute value defined for the lowest 32-bit number.
int64_t TickDistance(uint32_t From, uint32_t To) {
  return std::abs(static_cast<int64_t>(static_cast<int32_t>(To - From)));
}

}  // namespace

VariableServer::VariableServer() = default;

VariableServer::~VariableServer() {
  tag_group_list_.ClearWithoutFreeing();
  for (const auto& G : controller_tag_groups_) {
    if (G) G->ClearWithoutFreeing();
  }
  controller_tag_groups_.Clear();
  connection_list_.Clear();
}

void VariableServer::SetPumpHook(PumpHook Hook) {
  pump_hook_ = Hook;
  connection_list_.SetPumpHook(std::move(Hook));
}

void VariableServer::SetTickSource(TickSource Source) {
  // Copied here before the move below empties Source. The list gets the source as given, and each
  // connection makes its own replacement for an empty one.
  tick_source_ = Source ? Source : TickSource(SystemTickCount);
  connection_list_.SetTickSource(std::move(Source));
}

void VariableServer::Clear() {
  gate_open_ = false;
  connection_list_.Clear();
  gate_open_ = true;
}

// Lets an exception through, so that ReadWriteVars and SyncRW can fail the whole request, whereas
// UpdateGroup notes it on the connection and goes on. Each connection is handed the full group and
// picks out the tags of its own NAD.
void VariableServer::UpdateAll(TagGroup& Group) {
  // A copy of the list: an event run during a wait may clear the connections, and the one
  // being served must outlive its own Update.
  const std::vector<ControllerConnectionPtr> Items = connection_list_.Items();
  for (const auto& V : Items) {
    if (V) V->Update(Group);
  }
}

void VariableServer::UpdateGroup(TagGroup& Group) {
  // Holds back a ReadWriteVars that starts during the exchange until the flag falls or its waiting
  // time is over.
  reading_ = true;
  const std::vector<ControllerConnectionPtr> Items = connection_list_.Items();
  for (const auto& V : Items) {
    if (!V) continue;
    try {
      V->Update(Group);
    } catch (const std::exception& E) {
      // The connection has kept its state (a broken allocation is downloaded again at its
      // next update); the other connections are still served.
      V->NoteRaisedError(E.what());
    }
  }
  reading_ = false;
}

void VariableServer::UpdateGroupExclusive(TagGroup& Group) {
  // With the gate shut, an UpdateVars called from a hook during the exchange returns without
  // serving a group.
  gate_open_ = false;
  UpdateGroup(Group);
  gate_open_ = true;
}

void VariableServer::Connect(const TagGroupPtr& tag_group, const VariableServerUpdateHook&) {
  tag_group_list_.Add(tag_group);
  if (!tag_group) return;
  for (const auto& T : *tag_group) {
    if (!T) continue;
    // The connection and the group for its NAD are made together, at the first tag that needs
    // them. In an empty server, tags with NAD 1, 1 and 2 make two connections and two groups, the
    // first group holding two tags.
    if (!connection_list_.GetByNAD(T->NAD()) && T->NAD() > 0) {
      connection_list_.AddNewControllerByNAD(T->NAD());
      auto Group = std::make_shared<TagGroup>();
      Group->SetNAD(T->NAD());
      controller_tag_groups_.Add(std::move(Group));
    }
    // Only a group made by a Connect files the tags of its NAD.
    const int32_t Index = controller_tag_groups_.IndexOfNAD(T->NAD());
    if (Index >= 0) controller_tag_groups_[Index]->Add(T);
  }
}

// Only the tags and the caller's group are taken out; the connections and the groups per NAD
// remain for a later Connect.
void VariableServer::Disconnect(const TagGroupPtr& tag_group, const VariableServerUpdateHook&) {
  if (!tag_group) return;
  for (const auto& T : *tag_group) {
    if (!T) continue;
    const int32_t Index = controller_tag_groups_.IndexOfNAD(T->NAD());
    if (Index >= 0) controller_tag_groups_[Index]->Remove(T);
  }
  tag_group_list_.Remove(tag_group);
}

void VariableServer::UpdateVars() {
  // A copy, because a hook run during an exchange may connect a new group and change the list
  // under the loop.
  const std::vector<TagGroupPtr> Groups = controller_tag_groups_.Items();
  for (const auto& G : Groups) {
    // Tested before each group, since the gate may shut while one is being served. Leaving here
    // also skips update_proc_.
    if (!gate_open_) return;
    if (G) UpdateGroup(*G);
  }
  if (update_proc_) update_proc_();
}

std::string VariableServer::ReadWriteVars(const std::string& InputStr) {
  const uint32_t Start = tick_source_();
  bool TimedOut = false;
  // The time limit is needed because a call nested in a running exchange on the same thread would
  // otherwise wait for a flag that cannot fall until it returns.
  while (reading_ && !TimedOut) {
    if (pump_hook_) pump_hook_();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TimedOut = TickDistance(Start, tick_source_()) > BusyWaitTime;
  }
  // A wait that ran over its time gives an empty answer even if the flag fell in the last round.
  if (reading_ || TimedOut) return {};

  reading_ = true;
  std::string Answer;
  TagGroup Group;
  try {
    // When no segment can be parsed the answer stays empty, without even the frame of the HTML or
    // XML form.
    if (ParseInputStr(InputStr, Group)) {
      UpdateAll(Group);
      Answer = BuildOutputStr(Group);
    }
  } catch (const std::exception&) {
    // Any error makes the whole answer empty.
    Answer.clear();
  }
  Group.Clear();
  reading_ = false;
  return Answer;
}

// True means that each accepted tag got a value. Entries follow the order of the accepted tags,
// with an empty string for one left unbound; segments dropped by the parser have no entry. Blank
// input returns true and leaves the caller's list as it was.
bool VariableServer::SyncRW(const std::string& InputStr, std::vector<std::string>* OutputStrList) {
  if (OutputStrList == nullptr) return false;
  if (IsBlankText(InputStr)) return true;

  reading_ = true;
  TagGroup Group;
  bool Result = false;
  try {
    OutputStrList->clear();
    if (ParseInputStr(InputStr, Group)) {
      UpdateAll(Group);
      Result = true;
      for (const auto& T : Group) {
        if (T && T->Variable()) {
          OutputStrList->push_back(FormatValueText(T->Variable()->Value().ToDouble(), settings_));
        } else {
          OutputStrList->emplace_back();
          Result = false;
        }
      }
    }
  } catch (const std::exception&) {
    Result = false;
  }
  Group.Clear();
  reading_ = false;
  return Result;
}

// Cuts the input at each "&" and adds one tag per usable segment. "A&&B\&C" gives the segments A,
// B and C: the empty one is skipped and the backslash dropped.
bool VariableServer::ParseInputStr(const std::string& InputStr, TagGroup& List) {
  List.Clear();
  bool Result = false;
  std::string_view Rest = InputStr;
  while (!Rest.empty()) {
    std::string_view Segment;
    const size_t Amp = Rest.find('&');
    if (Amp == std::string_view::npos) {
      Segment = Rest;
      Rest = {};
    } else {
      Segment = Rest.substr(0, Amp);
      // A "\" before "&" does not keep the "&" in the segment; it is only dropped.
      if (!Segment.empty() && Segment.back() == '\\') Segment.remove_suffix(1);
      Rest.remove_prefix(Amp + 1);
    }
    if (Segment.empty()) continue;

    int32_t NAD = 0, ArrayIndex = -1;
    std::string Name, WriteText;
    if (!ParseTagText(Segment, NAD, Name, ArrayIndex, WriteText)) continue;
    // Set before the connection is looked up, so a well-formed request for an unknown controller
    // still counts as parsed, though its tag is missing from the group.
    Result = true;

    ControllerConnectionPtr Vemta = connection_list_.GetByNAD(NAD);
    if (!Vemta && auto_create_controllers_ && NAD > 0) {
      Vemta = std::make_shared<ControllerConnection>(NAD);
      // The new connection stays in the list, so later requests for this NAD find it.
      connection_list_.Add(Vemta);
    }
    if (!Vemta) continue;

    // The name for the answer is the requester's own spelling up to the first "=", without a
    // backslash just before it: "X\=5" is answered as "X".
    std::string FullName(Segment);
    if (const size_t Eq = FullName.find('='); Eq != std::string::npos) {
      FullName.erase(Eq);
      if (!FullName.empty() && FullName.back() == '\\') FullName.pop_back();
    }
    List.Add(std::make_shared<Tag>(std::move(FullName), std::move(Name), NAD, ArrayIndex,
                                   std::move(WriteText)));
  }
  return Result;
}

std::string VariableServer::FormatOutputVar(const Tag* tag) const {
  const std::string_view Name = tag ? std::string_view(tag->FullName()) : std::string_view();
  // An unbound tag, for instance after a failed read, shows "?" in place of a value.
  const std::string Value = tag && tag->Variable()
                                ? FormatValueText(tag->Variable()->Value().ToDouble(), settings_)
                                : std::string("?");
  std::string Out;
  switch (output_type_) {
    case kAnswerText:
      Out.append(Name).append("=").append(Value);
      break;
    case kAnswerHtml:
      AppendEscaped(Out, Name);
      Out += '=';
      AppendEscaped(Out, Value);
      break;
    case kAnswerXml:
      Out += "<var><name>";
      AppendEscaped(Out, Name);
      Out += "</name><value>";
      AppendEscaped(Out, Value);
      Out += "</value></var>";
      break;
  }
  return Out;
}

// The separator goes only between entries: two unbound tags A and B give "A=?&B=?" in text form.
// An empty group gives just the head and tail, which in text form is an empty string.
std::string VariableServer::BuildOutputStr(const TagGroup& List) const {
  std::string Head, Between, Tail;
  switch (output_type_) {
    case kAnswerText:
      Between = "&";
      break;
    case kAnswerHtml:
      Head = std::string("<html><head></head><body>").append(CRLF);
      Between = std::string("<br>").append(CRLF);
      Tail = std::string(CRLF).append("</body></html>");
      break;
    case kAnswerXml:
      Head = std::string(XMLHead).append(CRLF).append("<data>").append(CRLF);
      Between = CRLF;
      Tail = std::string(CRLF).append("</data>");
      break;
  }
  std::string Out = Head;
  for (int32_t i = 0; i < List.Count(); ++i) {
    if (i > 0) Out += Between;
    Out += FormatOutputVar(List[i].get());
  }
  Out += Tail;
  return Out;
}
