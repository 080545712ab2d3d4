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
  enum Action : uint8_t { kRun, kHelp, kVersion, kDiscover, kVariables, kCheck };

  // The milliseconds --discover listens for answers unless --timeout says otherwise.
  static constexpr int32_t kDefaultDiscoverTimeout = 2000;

  Action action = kRun;
  // Empty: the configuration beside the executable.
  std::string config_file;
  // Empty: the data file, program log and trace lie beside the configuration.
  std::string data_dir;
  bool headless = false;
  // Empty: every local adapter.
  std::string adapter;
  int32_t timeout = kDefaultDiscoverTimeout;
  int32_t nad = 0;
  // The controller password for --variables.
  std::string password;
  // --variables --ini: section text instead of the table, for the fixed section period.
  bool ini = false;
  std::string period = "1s";
};

// Args without the program name. Options take their value as the next argument
// or after "=" (--config=FILE). Raises CommandLineError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string CommandLineHelpText();
