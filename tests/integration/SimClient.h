#pragma once

// The protocol client against the controller simulator, both on 127.0.0.1: the simulator
// on a system-chosen port, the client bound to lo and sending to it directly. Every request
// the simulator receives is recorded, and a third socket can put stray datagrams in front
// of the client.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "protocol/ControllerClient.h"
#include "vemtasim/lib/Simulator.h"

class SimClient : public ::testing::Test {
 protected:
  static constexpr int32_t NAD = 1000;

  void SetUp() override {
    Ctl = &Sim.AddController({.NAD = NAD});
    Sim.SetLog([this](const std::string& Line) { Record(Line); });
    Sim.Start();
    ASSERT_TRUE(Comm.Open("lo"));
    Comm.SetControllerNAD(NAD);
    Comm.SetControllerIP("127.0.0.1");
    Comm.SetControllerPort(Sim.Port());
    // Long enough for a loaded sanitizer build; tests of time-outs shorten it.
    Comm.SetWaitTime(2000);
    Injector.SetBinding("127.0.0.1", 0);
    Injector.Activate();
  }
  // The simulator's thread records into this fixture: it ends first.
  void TearDown() override { Sim.Stop(); }

  // The sound requests the simulator received with this command code, in order.
  std::vector<SimRequest> Requests(uint8_t Command) {
    std::lock_guard Lock(mutex_);
    std::vector<SimRequest> Result;
    for (const auto& R : requests_)
      if (R.Command == Command) Result.push_back(R);
    return Result;
  }
  void ForgetRequests() {
    std::lock_guard Lock(mutex_);
    requests_.clear();
  }

  // A datagram from the injector to the client's socket.
  void Inject(const std::vector<uint8_t>& Bytes) {
    Injector.SendTo("127.0.0.1", static_cast<uint16_t>(Comm.HostPort()), Bytes.data(),
                    Bytes.size());
  }
  // Stray datagrams that reach the client after its request and before the (delayed) answer.
  void InjectBeforeAnswer(std::vector<std::vector<uint8_t>> Datagrams, int AnswerDelayMs = 50) {
    SimFaults Faults = Ctl->Faults();
    Faults.DelayMs = AnswerDelayMs;
    Ctl->SetFaults(Faults);
    Comm.SetOnSend([this, Datagrams] {
      for (const auto& D : Datagrams) Inject(D);
    });
  }

  Simulator Sim{"127.0.0.1", 0};
  SimController* Ctl = nullptr;
  ControllerClient Comm;
  UdpSocket Injector;

 private:
  void Record(const std::string& Line) {
    if (Line.rfind("rx ", 0) != 0) return;
    const std::string Hex = Line.substr(Line.rfind(' ') + 1);
    std::vector<uint8_t> Bytes(Hex.size() / 2 + 1);
    int Count = 0;
    HexStrToBytes(Hex, Bytes.data(), static_cast<int>(Bytes.size()), Count);
    SimRequest R;
    if (!ParseRequestFrame(Bytes.data(), static_cast<size_t>(Count), R)) return;
    std::lock_guard Lock(mutex_);
    requests_.push_back(R);
  }

  std::mutex mutex_;
  std::vector<SimRequest> requests_;
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> List) {
  std::vector<uint8_t> Result;
  for (int B : List) Result.push_back(static_cast<uint8_t>(B));
  return Result;
}
