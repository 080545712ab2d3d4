#include "app/CommandLine.h"

#include "model/NumberText.h"

namespace {

[[noreturn]] void Bad(const std::string& text) {
  throw CommandLineError(text);
}

// A whole number from min to max in the integer text form the configuration
// uses for NADs too (decimal, or hexadecimal after $ or 0x).
int32_t NumberArg(const std::string& option, const std::string& text, int32_t min, int32_t max) {
  int32_t v = 0;
  if (!TryParseIntegerText(text, v) || v < min || v > max) {
    Bad(option + ": \"" + text + "\" is no whole number from " + std::to_string(min) + " to " +
        std::to_string(max));
  }
  return v;
}

void SetAction(CommandLine& c, CommandLine::Action action, const std::string& option) {
  if (c.action != CommandLine::kRun && c.action != action) {
    Bad(option + " cannot be combined with the other action given");
  }
  c.action = action;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  bool config_given = false, adapter_given = false, timeout_given = false, password_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool has_value = false;
    if (option.starts_with("--")) {
      const auto eq = option.find('=');
      if (eq != std::string::npos) {
        value = option.substr(eq + 1);
        option.resize(eq);
        has_value = true;
      }
    }
    auto take_value = [&]() -> const std::string& {
      if (!has_value) {
        if (i + 1 >= args.size()) Bad(option + " needs a value");
        value = args[++i];
        has_value = true;
      }
      return value;
    };
    auto no_value = [&] {
      if (has_value) Bad(option + " takes no value");
    };

    if (option == "--help" || option == "-h") {
      no_value();
      SetAction(c, CommandLine::kHelp, option);
    } else if (option == "--version") {
      no_value();
      SetAction(c, CommandLine::kVersion, option);
    } else if (option == "--headless") {
      no_value();
      c.headless = true;
    } else if (option == "--config") {
      c.config_file = take_value();
      if (c.config_file.empty()) Bad("--config needs a file name");
      config_given = true;
    } else if (option == "--data-dir") {
      c.data_dir = take_value();
      if (c.data_dir.empty()) Bad("--data-dir needs a folder name");
    } else if (option == "--discover") {
      no_value();
      SetAction(c, CommandLine::kDiscover, option);
    } else if (option == "--variables") {
      SetAction(c, CommandLine::kVariables, option);
      c.nad = NumberArg(option, take_value(), 1, INT32_MAX);
    } else if (option == "--adapter") {
      c.adapter = take_value();
      if (c.adapter.empty()) Bad("--adapter needs an adapter name such as lo or eth0");
      adapter_given = true;
    } else if (option == "--password") {
      c.password = take_value();
      password_given = true;
    } else if (option == "--timeout") {
      c.timeout = NumberArg(option, take_value(), 1, 600000);
      timeout_given = true;
    } else {
      Bad(option + ": unknown " + (option.starts_with("-") ? "option" : "argument"));
    }
  }

  // Options that would be silently ignored are refused, so a mistyped command
  // line does not broadcast on the wrong adapters or log with another file.
  const bool tool = c.action == CommandLine::kDiscover || c.action == CommandLine::kVariables;
  if (adapter_given && !tool) {
    Bad("--adapter belongs to --discover or --variables; the logger's adapter is the key "
        "Adapter in [General] of the configuration");
  }
  if (timeout_given && c.action != CommandLine::kDiscover) Bad("--timeout belongs to --discover");
  if (password_given && c.action != CommandLine::kVariables) {
    Bad("--password belongs to --variables; the logger's password is the key Password in "
        "[General] of the configuration");
  }
  if (tool && (config_given || c.headless || !c.data_dir.empty())) {
    Bad(std::string(c.action == CommandLine::kDiscover ? "--discover" : "--variables") +
        " runs on its own, without --config, --data-dir or --headless");
  }
  return c;
}

std::string CommandLineHelpText() {
  return R"(Usage: VemtaNiloLogger [--headless] [--config FILE] [--data-dir DIR]
       VemtaNiloLogger --discover [--adapter NAME] [--timeout MS]
       VemtaNiloLogger --variables NAD [--adapter NAME] [--password TEXT]
Logs variables of Vemta controllers into a data file, as the configuration file says.

  --config FILE      the configuration to use instead of VemtaNiloLogger.ini beside the
                     program; the data file, the program log and their rotated copies
                     are written beside it under its base name (FILE without .ini and
                     .txt, .csv, .log, 000, 001 ...). One copy runs per configuration:
                     a second start for the same file asks the running copy to show its
                     window and ends.
  --data-dir DIR     writes the data file, the program log, their rotated copies and
                     the protocol trace into DIR instead, under the configuration's
                     base name (DIR/NAME.txt, DIR/NAME.log, DIR/NAME000 ...). DIR must
                     exist and be writable, or the program ends with status 1.
  --headless         no window and no tray icon; logging starts at once and after every
                     reload. SIGTERM or SIGINT end the program after the read cycle in
                     progress, SIGHUP reloads the configuration. Without a display the
                     program runs headless anyway. Under systemd (a unit of Type=notify)
                     it reports ready, reloading, stopping, a status line and watchdog
                     pings; when stdout is the journal, each line carries its priority.
  --discover         lists the controllers that answer a discovery broadcast (NAD and
                     address) and ends
  --variables NAD    lists the global variables of controller NAD (name, type, array
                     count, access, description) from the allocation file in the
                     controller, for writing tag lines, and ends
  --adapter NAME     with --discover or --variables: the local network adapter to use
                     (lo, eth0, ...); without it the broadcast goes out on every adapter
  --timeout MS       with --discover: how long to wait for answers (default 2000)
  --password TEXT    with --variables: the controller's password, if it has one
  --help             prints this text
  --version          prints the program's version

The optional key Adapter in [General] of the configuration binds the logger to one
local adapter the same way.
)";
}
