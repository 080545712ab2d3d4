#pragma once

// The exchange client, its command set and the allocation download against the controller
// simulator, both on 127.0.0.1: the simulator on a system-chosen port, the client bound to
// lo and sending to it directly. Every request
// the simulator receives is recorded, and a third socket can put stray datagrams in front
// of the client.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "protocol/AllocationDownload.h"
#include "protocol/ControllerCommands.h"
#include "protocol/LittleEndian.h"
#include "protocol/QLinkClient.h"
#include "vemtasim/lib/Simulator.h"

// A variable of the given type at address, named after it.
inline ControllerVariablePtr Var(VariableType typ, int32_t address) {
  return std::make_shared<ControllerVariable>("v" + std::to_string(address), address, 4, 1, 0, 0,
                                              kScopeGlobal, typ, kVisibilityUser, kReadWrite, "",
                                              Variant());
}

// Counts of one random-access request: 1-byte, 2-byte and 4-byte variables.
inline std::vector<uint16_t> Counts(const SimRequest& r) {
  return {GetU16LE(r.data.data()), GetU16LE(r.data.data() + 2), GetU16LE(r.data.data() + 4)};
}

class SimClient : public ::testing::Test {
 protected:
  static constexpr int32_t kNad = 1000;

  void SetUp() override {
    ctl_ = &sim_.AddController({.nad = kNad});
    sim_.SetLog([this](const std::string& line) { Record(line); });
    sim_.Start();
    ASSERT_TRUE(client_.Open("lo"));
    client_.SetControllerNad(kNad);
    client_.SetControllerIp("127.0.0.1");
    client_.SetControllerPort(sim_.Port());
    // Long enough for a loaded sanitizer build; tests of time-outs shorten it.
    client_.SetWaitTime(2000);
    injector_.SetBinding("127.0.0.1", 0);
    injector_.Activate();
  }
  // The simulator's thread records into this fixture: it ends first.
  void TearDown() override { sim_.Stop(); }

  // The sound requests the simulator received with this command code, in order.
  std::vector<SimRequest> Requests(uint8_t command) {
    std::lock_guard lock(mutex_);
    std::vector<SimRequest> result;
    for (const auto& r : requests_)
      if (r.command == command) result.push_back(r);
    return result;
  }
  void ForgetRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // One download into list, as the variable listing makes it: one try, arrays expanded
  // unless asked otherwise.
  AllocationDownload::Result Load(ControllerVariableList& list, bool arrays_as_single_var = false) {
    return download_.LoadInto(list, kNad, arrays_as_single_var, 1);
  }

  // A datagram from the injector to the client's socket.
  void Inject(const std::vector<uint8_t>& bytes) {
    injector_.SendTo("127.0.0.1", static_cast<uint16_t>(client_.HostPort()), bytes.data(),
                     bytes.size());
  }
  // Stray datagrams that reach the client after its request and before the (delayed) answer.
  void InjectBeforeAnswer(std::vector<std::vector<uint8_t>> datagrams, int answer_delay_ms = 50) {
    SimFaults faults = ctl_->Faults();
    faults.delay_ms = answer_delay_ms;
    ctl_->SetFaults(faults);
    client_.SetOnSend([this, datagrams] {
      for (const auto& d : datagrams) Inject(d);
    });
  }

  Simulator sim_{"127.0.0.1", 0};
  SimController* ctl_ = nullptr;
  QLinkClient client_;
  ControllerCommands commands_{client_};
  AllocationDownload download_{commands_};
  UdpSocket injector_;

 private:
  void Record(const std::string& line) {
    if (line.rfind("rx ", 0) != 0) return;
    const std::string hex = line.substr(line.rfind(' ') + 1);
    std::vector<uint8_t> bytes(hex.size() / 2 + 1);
    int count = 0;
    HexStrToBytes(hex, bytes.data(), static_cast<int>(bytes.size()), count);
    SimRequest r;
    if (!ParseRequestFrame(bytes.data(), static_cast<size_t>(count), r)) return;
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
  }

  std::mutex mutex_;
  std::vector<SimRequest> requests_;
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> result;
  for (int b : list) result.push_back(static_cast<uint8_t>(b));
  return result;
}
