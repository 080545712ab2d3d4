#pragma once

// The variable server: it holds the controller connections and serves tag groups through
// them, and answers request strings (tag texts joined by "&", each optionally with "=" and
// a value to write) with the current values as text, HTML or XML.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/FormatSettings.h"
#include "model/Tag.h"
#include "polling/ControllerConnection.h"

enum AnswerFormat : uint8_t { kAnswerText, kAnswerHtml, kAnswerXml };

using VariableServerUpdateHook = std::function<void()>;

// The tags a request string names, one per tag text whose NAD `served` accepts, into
// `list`, with the tag text (less its write part) as full name and the write text kept.
// True when any segment was a tag text. A write value beyond the single range raises
// OverflowError.
bool ParseRequestString(std::string_view input_str, TagGroup& list,
                        const std::function<bool(int32_t nad)>& served);
// One tag of an answer, its name and value text escaped for the format.
void AppendAnswerItem(std::string& out, std::string_view name, std::string_view value,
                      AnswerFormat format);
// The answer around its items, as a whole text, HTML or XML document.
std::string JoinAnswerItems(const std::vector<std::string>& items, AnswerFormat format);

class VariableServer {
 public:
  // How long ReadWriteVars waits for the server to become free.
  static constexpr int32_t kBusyWaitTime = 2000;

  VariableServer();
  virtual ~VariableServer();
  VariableServer(const VariableServer&) = delete;
  VariableServer& operator=(const VariableServer&) = delete;

  // Frees every connection; registered and per-NAD groups stay.
  void Clear();
  // Hands Group to every connection, which serves the tags of its own NAD. An error of one
  // connection is dropped and the others are still served.
  void UpdateGroup(TagGroup& group);
  void UpdateGroupExclusive(TagGroup& group);
  // Registers a group: its tags are filed into one group per NAD, creating the connection
  // and the per-NAD group of a NAD above 0 that no connection has. UpdateProc is not used.
  void Connect(const TagGroupPtr& tag_group, const VariableServerUpdateHook& update_proc = {});
  void Disconnect(const TagGroupPtr& tag_group, const VariableServerUpdateHook& update_proc = {});
  // Serves every per-NAD group, then calls UpdateProc; nothing at all while the gate is
  // closed (it opens with the first UpdateGroupExclusive or Clear).
  void UpdateVars();

  // The answer to a request string; empty when the server stays busy, when no segment is
  // a tag text, or on any error. Never raises.
  std::string ReadWriteVars(const std::string& input_str);
  // One value text per tag of the request into OutputStrList (an empty line for a tag
  // without variable). False for a missing list, a request without tag texts, an unbound
  // tag or an error; true without touching the list for a blank request.
  bool SyncRW(const std::string& input_str, std::vector<std::string>* output_str_list);

  ControllerConnectionList& ConnectionList() { return connection_list_; }
  const ControllerConnectionList& ConnectionList() const { return connection_list_; }
  bool AutoCreateControllers() const { return auto_create_controllers_; }
  void SetAutoCreateControllers(bool value) { auto_create_controllers_ = value; }
  AnswerFormat OutputType() const { return output_type_; }
  void SetOutputType(AnswerFormat value) { output_type_ = value; }
  const VariableServerUpdateHook& UpdateProc() const { return update_proc_; }
  void SetUpdateProc(VariableServerUpdateHook value) { update_proc_ = std::move(value); }
  const TagGroupList& TagGroups() const { return tag_group_list_; }
  const TagGroupList& ControllerTagGroups() const { return controller_tag_groups_; }
  // True while the server is serving; it keeps ReadWriteVars out.
  bool Reading() const { return reading_; }
  void SetReading(bool value) { reading_ = value; }
  // Decimal separator of the value texts in answers.
  const FormatSettings& Settings() const { return settings_; }
  void SetSettings(const FormatSettings& value) { settings_ = value; }

  // Run by every wait: the connections' waits for answers and ReadWriteVars' wait for a
  // free server; also given to connections created later.
  void SetPumpHook(PumpHook hook);
  // Clock of ReadWriteVars' wait and of the connections' program re-check.
  void SetTickSource(TickSource source);

 protected:
  // The request string as a group of tags, one per tag text of a NAD with a connection
  // (created here with AutoCreateControllers). True when any segment was a tag text. A write
  // value beyond the single range raises OverflowError.
  bool ParseInputStr(const std::string& input_str, TagGroup& list);
  std::string BuildOutputStr(const TagGroup& list) const;
  std::string FormatOutputVar(const Tag* tag) const;

 private:
  // Every connection, in list order, serves Group; errors pass to the caller.
  void UpdateAll(TagGroup& group);

  ControllerConnectionList connection_list_;
  TagGroupList tag_group_list_;
  TagGroupList controller_tag_groups_;
  bool auto_create_controllers_ = false;
  bool reading_ = false;
  AnswerFormat output_type_ = kAnswerText;
  VariableServerUpdateHook update_proc_;
  bool gate_open_ = false;
  FormatSettings settings_;
  PumpHook pump_hook_;
  TickSource tick_source_ = TickCount;
};
