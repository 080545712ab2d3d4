#pragma once

// The variable server: it holds the controller connections and serves tag groups through
// them, and answers request strings (tag texts joined by "&", each optionally with "=" and
// a value to write) with the current values as text, HTML or XML.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/FormatSettings.h"
#include "model/Tag.h"
#include "server/ControllerConnection.h"

enum TOutputType : uint8_t { iotText, iotHTML, iotXML };

using TVemtaEventUpdate = std::function<void()>;

class TVemtaServer {
 public:
  // How long ReadWriteVars waits for the server to become free.
  static constexpr int32_t BusyWaitTime = 2000;

  TVemtaServer();
  virtual ~TVemtaServer();
  TVemtaServer(const TVemtaServer&) = delete;
  TVemtaServer& operator=(const TVemtaServer&) = delete;

  // Frees every connection; registered and per-NAD groups stay.
  void Clear();
  // Hands Group to every connection, which serves the tags of its own NAD. An error of one
  // connection is dropped and the others are still served.
  void UpdateGroup(TGadgetVarList& Group);
  void UpdateGroupExclusive(TGadgetVarList& Group);
  // Registers a group: its tags are filed into one group per NAD, creating the connection
  // and the per-NAD group of a NAD above 0 that no connection has. UpdateProc is not used.
  void Connect(const TGadgetVarListPtr& AGVarList, const TVemtaEventUpdate& UpdateProc = {});
  void Disconnect(const TGadgetVarListPtr& AGVarList, const TVemtaEventUpdate& UpdateProc = {});
  // Serves every per-NAD group, then calls UpdateProc; nothing at all while the gate is
  // closed (it opens with the first UpdateGroupExclusive or Clear).
  void UpdateVars();

  // The answer to a request string; empty when the server stays busy, when no segment is
  // a tag text, or on any error. Never raises.
  std::string ReadWriteVars(const std::string& InputStr);
  // One value text per tag of the request into OutputStrList (an empty line for a tag
  // without variable). False for a missing list, a request without tag texts, an unbound
  // tag or an error; true without touching the list for a blank request.
  bool SyncRW(const std::string& InputStr, std::vector<std::string>* OutputStrList);

  TVemtaList& VemtaList() { return fVemtaList; }
  const TVemtaList& VemtaList() const { return fVemtaList; }
  bool AutoCreateVemtas() const { return fAutoCreateVemtas; }
  void SetAutoCreateVemtas(bool Value) { fAutoCreateVemtas = Value; }
  TOutputType OutputType() const { return fOutputType; }
  void SetOutputType(TOutputType Value) { fOutputType = Value; }
  const TVemtaEventUpdate& UpdateProc() const { return fUpdateProc; }
  void SetUpdateProc(TVemtaEventUpdate Value) { fUpdateProc = std::move(Value); }
  const TGadgetGroupList& GadgetGroupList() const { return fGadgetGroupList; }
  const TGadgetGroupList& VemtaGadgetGroups() const { return fVemtaGadgetGroups; }
  // True while the server is serving; it keeps ReadWriteVars out.
  bool Reading() const { return fReading; }
  void SetReading(bool Value) { fReading = Value; }
  // Decimal separator of the value texts in answers.
  const FormatSettings& Settings() const { return fSettings; }
  void SetSettings(const FormatSettings& Value) { fSettings = Value; }

  // Run by every wait: the connections' waits for answers and ReadWriteVars' wait for a
  // free server; also given to connections created later.
  void SetPumpHook(TPumpHook Hook);
  // Clock of ReadWriteVars' wait and of the connections' program re-check.
  void SetTickSource(TTickSource Source);

 protected:
  // The request string as a group of tags, one per tag text of a NAD with a connection
  // (created here with AutoCreateVemtas). True when any segment was a tag text. A write
  // value beyond the single range raises EOverflow.
  bool ParseInputStr(const std::string& InputStr, TGadgetVarList& List);
  std::string BuildOutputStr(const TGadgetVarList& List) const;
  std::string FormatOutputVar(const TGadgetVar* Tag) const;

 private:
  // Every connection, in list order, serves Group; errors pass to the caller.
  void UpdateAll(TGadgetVarList& Group);

  TVemtaList fVemtaList;
  TGadgetGroupList fGadgetGroupList;
  TGadgetGroupList fVemtaGadgetGroups;
  bool fAutoCreateVemtas = false;
  bool fReading = false;
  TOutputType fOutputType = iotText;
  TVemtaEventUpdate fUpdateProc;
  bool fGateOpen = false;
  FormatSettings fSettings;
  TPumpHook fPumpHook;
  TTickSource fTickSource = SystemTickCount;
};
