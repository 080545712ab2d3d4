#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A command line that cannot be followed; the text names the option at fault.
class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the program was asked to do.
struct CommandLine {
  enum Action : uint8_t { kRun, kHelp, kVersion, kDiscover, kVariables };

  // The milliseconds --discover listens for answers unless --timeout says otherwise.
  static constexpr int32_t DefaultDiscoverTimeout = 2000;

  Action action = kRun;
  // Empty: the configuration beside the executable.
  std::string ConfigFile;
  // Empty: the data file, program log and trace lie beside the configuration.
  std::string DataDir;
  bool Headless = false;
  // Empty: every local adapter.
  std::string Adapter;
  int32_t Timeout = DefaultDiscoverTimeout;
  int32_t NAD = 0;
  // The controller password for --variables.
  std::string Password;
};

// Args without the program name. Options take their value as the next argument
// or after "=" (--config=FILE). Raises CommandLineError.
CommandLine ParseCommandLine(const std::vector<std::string>& Args);

std::string CommandLineHelpText();
