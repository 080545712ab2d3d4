/*
 * Lets a test play the controllers: AddVar fills the table, AddConnection opens a NAD, and
 * UpdateGroup then binds tags to table entries, notes write requests and refreshes the health of
 * the connections. A tag is bound when its NAD has a connection, is not in the failing set, and
 * its name is in the table; otherwise it loses its variable. The recorded calls and the table are
 * public, so tests read and change them directly between updates.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LoggingServer.h"
#include "uGadgetVars.h"
#include "uVemtaVars.h"

// A variable server whose controllers are a table of variables. Tags of a NAD
// in `failing` stay unbound; every write a tag asks for is recorded and taken
// by the "controller" at once.
class FakeServer : public TLoggingServer {
 public:
  struct Write {
    int32_t nad;
    std::string name;
    double value;
  };

  // A 32-bit variable of controller NAD, bound to every tag that names it.
  TVemtaVarPtr AddVar(int32_t nad, const std::string& name, double value = 0) {
    auto var = std::make_shared<TVemtaVar>(name, 0, 4, 1, 0, 0, vsGlobal, vtReal, vvUser,
                                           vaReadWrite, "", Variant(value));
    var->SetValue(Variant(value));
    vars[{nad, name}] = var;
    return var;
  }
  void Set(int32_t nad, const std::string& name, double value) {
    // Throws std::out_of_range unless AddVar made this variable first, so a misspelt name cannot
    // pass unnoticed.
    vars.at({nad, name})->SetValue(Variant(value));
  }

  void UpdateGroup(TGadgetVarList& group) override {
    updates.push_back(&group);
    for (int i = 0; i < group.Count(); ++i) {
      const TGadgetVarPtr tag = group.GetItem(i);
      if (!tag) continue;
      const auto it = vars.find({tag->NAD(), tag->Name()});
      if (failing.count(tag->NAD()) || it == vars.end() || !HasConnection(tag->NAD())) {
        tag->SetVemtaVar(nullptr);
        continue;
      }
      // The value comes from the variable bound by an earlier update, so this must run before the
      // binding below. A request on a tag still unbound is left set here and is noted one update
      // later.
      if (tag->WriteReq() && tag->VemtaVar()) {
        writes.push_back({tag->NAD(), tag->Name(), tag->VemtaVar()->ValueFloat()});
        tag->SetWriteReq(false);
      }
      tag->SetVemtaVar(it->second);
    }
    // Covers all connections, not just those the group uses; one just added stays chUnknown until
    // the first update.
    for (auto& c : connections) {
      c.Health = failing.count(c.NAD) ? chFailed : chRunning;
      if (failing.count(c.NAD)) c.ErrorS = failText;
    }
    // Runs last, so the hook sees the tags bound and the health already refreshed.
    if (onUpdate) onUpdate();
  }
  void UpdateGroupExclusive(TGadgetVarList& group) override { UpdateGroup(group); }
  // Drops the connections alone; variables, passwords, adapters and recorded calls stay for the
  // test to inspect.
  void Clear() override { connections.clear(); }
  bool HasConnection(int32_t nad) const override {
    for (const auto& c : connections) {
      if (c.NAD == nad) return true;
    }
    return false;
  }
  void AddConnection(int32_t nad, const std::string& password,
                     const std::string& adapter) override {
    connections.push_back({nad, chUnknown, ""});
    passwords[nad] = password;
    adapters[nad] = adapter;
  }
  std::vector<TConnectionStatus> ConnectionStatus() const override { return connections; }
  void SetPumpHook(std::function<void()> pump) override { pumpHook = std::move(pump); }

  // How often a group was handed over.
  int UpdatesOf(const TGadgetVarList* group) const {
    return static_cast<int>(std::count(updates.begin(), updates.end(), group));
  }

  std::map<std::pair<int32_t, std::string>, TVemtaVarPtr> vars;
  std::set<int32_t> failing;
  std::string failText = "PLC not responding!";
  std::vector<TConnectionStatus> connections;
  std::map<int32_t, std::string> passwords;
  std::map<int32_t, std::string> adapters;
  std::vector<const TGadgetVarList*> updates;
  std::vector<Write> writes;
  std::function<void()> onUpdate;
  std::function<void()> pumpHook;
};
