#pragma once
// The built program run as a user runs it, against the simulator in this test
// process. Everything stays on loopback: the simulator listens on 127.0.0.1
// (and its broadcast address) at the controllers' port 8442, the logger is bound
// to the adapter lo by its configuration, the tools get --adapter lo.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vemtasim/lib/Simulator.h"

namespace e2e {

// Polls Condition every 20 ms; false when it is still false after TimeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms);

std::string ReadFile(const std::string& name);

// A child process with its stdout and stderr in files. The destructor kills it
// (by its process id) if it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
          std::string out_file, std::string err_file);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  bool Running();
  // The exit status (0-255), or -1 when it was killed by a signal or still runs
  // after TimeoutMs.
  int WaitExit(int timeout_ms);
  std::string Out() const { return ReadFile(out_file_); }
  std::string Err() const { return ReadFile(err_file_); }
  bool WaitForOut(const std::string& text, int timeout_ms) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_file_, err_file_;
};

// The program under test.
std::string LoggerProgram();

// Allocation text of the test controllers (addresses in hex): b bit 0x100,
// w word 0x102, i int 0x104, l long 0x108, r real 0x10C, arr int[4] 0x110,
// trig bit 0x120, batch word 0x122, and a read-only long ro 0x130.
extern const char* const kE2EAlcText;

class E2ETest : public ::testing::Test {
 protected:
  static constexpr uint16_t kPort = 8442;
  static constexpr int kStartTimeoutMs = 10000;

  E2ETest();
  ~E2ETest() override;

  // A controller with the test program and fixed start values
  // (b 1, w 65535, i -5, l -100000, r 0.1, arr 7 8 9 -3, trig 0, batch 17).
  SimController& AddController(int32_t nad);
  void StartSim() { sim_.Start(); }

  std::string Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // Writes the configuration NAME.ini with "[General]\nAdapter=lo\n" before Body
  // and a [Web] section without Listen (no status page) after it.
  void WriteIni(const std::string& body, const std::string& name = "VemtaNiloLogger.ini");
  // The child's environment: C locale, the guard's files in the test folder, no
  // display, and the sanitizers' settings of this process.
  std::vector<std::string> Env() const;

  // ExtraEnv entries (NAME=VALUE) are added to Env().
  std::unique_ptr<Process> Run(const std::vector<std::string>& arguments, const std::string& tag,
                               const std::vector<std::string>& extra_env = {});
  // The logger headless with the configuration NAME.ini of the test folder.
  std::unique_ptr<Process> StartLogger(const std::string& name = "VemtaNiloLogger.ini");
  // Ends the logger with SIGTERM and expects a clean exit.
  void StopLogger(Process& logger);
  // Empty when a child may mount a tmpfs in a mount namespace of its own
  // (unshare -m, as root or with user namespaces); otherwise why not.
  std::string TmpfsRefusal();

  // Lines of a data file or program log, without their CR LF; every line must
  // end with CR LF.
  std::vector<std::string> Lines(const std::string& name) const;
  // Waits until the file has at least Count lines.
  bool WaitForLines(const std::string& name, size_t count, int timeout_ms) const;
  // Waits until some line contains Text.
  bool WaitForLineWith(const std::string& name, const std::string& text, int timeout_ms) const;

  Simulator sim_{"127.0.0.1", kPort};

 private:
  std::string dir_;
  int runs_ = 0;
};

// "yyyy-mm-dd hh:nn:ss" at the start of a line.
bool StartsWithTimeStamp(const std::string& line);

}  // namespace e2e
