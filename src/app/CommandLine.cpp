/*
 * Turns the argument list into one CommandLine record and supplies the help text. A single loop
 * reads the options in the order given, and the checks on combinations run after it, since the
 * action may come after an option that depends on it. Refusals go through Bad as CommandLineError,
 * so ParseCommandLine returns a record that passed those checks or throws. Carrying out the chosen
 * action is left to the caller.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <iterator>

#include "config/IniReader.h"
#include "model/NumberText.h"

namespace {

// Does not return, so code after a failed test can rely on the condition that was tested.
[[noreturn]] void Bad(const std::string& text) {
  throw CommandLineError(text);
}

// A whole number from min to max in the integer text form the configuration
// uses for NADs too (decimal, or hexadecimal after $ or 0x).
int32_t NumberArg(const std::string& option, const std::string& text, int32_t min, int32_t max) {
  int32_t v = 0;
  // Both limits are allowed: with 1 and 600000, as --timeout passes them, 600000 is taken while 0
  // and 600001 are refused. The parse comes first in the condition, so v is compared only after it
  // was filled.
  if (!TryParseIntegerText(text, v) || v < min || v > max) {
    Bad(option + ": \"" + text + "\" is no whole number from " + std::to_string(min) + " to " +
        std::to_string(max));
  }
  return v;
}

// A NAD as --variables takes it: as in a tag text, with or without its "c".
int32_t NadArg(const std::string& option, const std::string& text) {
  // Only one leading letter is removed before the number is parsed: "c1000" is parsed as "1000",
  // and "c$3E8" as "$3E8", the same NAD in hexadecimal.
  const bool prefixed = !text.empty() && (text[0] == 'c' || text[0] == 'C');
  int32_t v = 0;
  if (!TryParseIntegerText(prefixed ? text.substr(1) : text, v) || v < 1) {
    Bad(option + ": \"" + text +
        "\" is no controller NAD (a whole number from 1, as in 1000 or c1000)");
  }
  return v;
}

// The fixed section names, in the letter case the example configuration uses.
const char* const kPeriods[] = {"1s", "10s", "1min", "10min", "1h"};

// kRun doubles as "no action chosen yet". Repeating the same action is harmless, while --discover
// followed by --check is refused with --check named, as the later option is the one passed in.
void SetAction(CommandLine& c, CommandLine::Action action, const std::string& option) {
  if (c.action != CommandLine::kRun && c.action != action) {
    Bad(option + " cannot be combined with the other action given");
  }
  c.action = action;
}

}  // namespace

// A repeated value option overwrites the earlier one, so the last --config counts. The *_given
// flags record that an option was present where the stored value cannot show it: --timeout 2000
// and --period 1s look just like the defaults, and a password may be empty.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  bool config_given = false, adapter_given = false, timeout_given = false, password_given = false;
  bool period_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A copy, because the "=" form cuts the option name short below.
    std::string option = args[i];
    std::string value;
    bool has_value = false;
    if (option.starts_with("--")) {
      // The first "=" splits, so --config=a=b.ini names the file a=b.ini. With --config= the value
      // counts as given but empty, and the next argument is not used in its place. An argument
      // with a single dash is not split: -h=1 stays whole and ends as an unknown option.
      const auto eq = option.find('=');
      if (eq != std::string::npos) {
        value = option.substr(eq + 1);
        option.resize(eq);
        has_value = true;
      }
    }
    // Moves the loop index on when the value is the next argument, so that argument is not read
    // again as an option. It is taken as it stands, even if it begins with "--". The returned
    // reference points to the local value and holds for this pass of the loop only.
    auto take_value = [&]() -> const std::string& {
      if (!has_value) {
        if (i + 1 >= args.size()) Bad(option + " needs a value");
        value = args[++i];
        has_value = true;
      }
      return value;
    };
    // Catches --headless=1. Written apart, as --headless 1, the 1 is reached by the next pass of
    // the loop and refused there as an unknown argument.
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
      // An empty name has to be refused here, because in the record it stands for the
      // configuration beside the executable. --config= would otherwise quietly pick that one.
      // --data-dir and --adapter refuse empty text for the same reason.
      if (c.config_file.empty()) Bad("--config needs a file name");
      config_given = true;
    } else if (option == "--data-dir") {
      c.data_dir = take_value();
      if (c.data_dir.empty()) Bad("--data-dir needs a folder name");
    } else if (option == "--discover") {
      no_value();
      SetAction(c, CommandLine::kDiscover, option);
    } else if (option == "--variables") {
      // The action is set before the value is read, so a conflict with another action is reported
      // ahead of a missing or bad NAD. After this branch nad is at least 1; without it, it stays
      // 0.
      SetAction(c, CommandLine::kVariables, option);
      c.nad = NadArg(option, take_value());
    } else if (option == "--check") {
      no_value();
      SetAction(c, CommandLine::kCheck, option);
    } else if (option == "--ini") {
      no_value();
      c.ini = true;
    } else if (option == "--period") {
      const std::string& period = take_value();
      const auto known = std::find_if(std::begin(kPeriods), std::end(kPeriods),
                                      [&](const char* p) { return SameTextAscii(period, p); });
      if (known == std::end(kPeriods))
        Bad("--period: \"" + period + "\" is none of 1s, 10s, 1min, 10min, 1h");
      // Keeps the spelling of the table, not the one typed, so the section heading printed from it
      // is one of the five fixed names.
      c.period = *known;
      period_given = true;
    } else if (option == "--adapter") {
      c.adapter = take_value();
      if (c.adapter.empty()) Bad("--adapter needs an adapter name such as lo or eth0");
      adapter_given = true;
    } else if (option == "--password") {
      // Unlike the names above, an empty password is accepted, so only password_given can tell
      // later that the option was used.
      c.password = take_value();
      password_given = true;
    } else if (option == "--timeout") {
      c.timeout = NumberArg(option, take_value(), 1, 600000);
      timeout_given = true;
    } else {
      // There are no positional arguments: a bare word such as foo ends here as an unknown
      // argument, -x as an unknown option.
      Bad(option + ": unknown " + (option.starts_with("-") ? "option" : "argument"));
    }
  }

  // Options that would be silently ignored are refused, so a mistyped command
  // line does not broadcast on the wrong adapters or log with another file.
  const bool tool = c.action == CommandLine::kDiscover || c.action == CommandLine::kVariables;
  // This also refuses --adapter together with --help, --version or --check, as none of them counts
  // as a tool.
  if (adapter_given && !tool) {
    Bad("--adapter belongs to --discover or --variables; the logger's adapter (and --check's) "
        "is the key Adapter in [General] of the configuration");
  }
  if (timeout_given && c.action != CommandLine::kDiscover) Bad("--timeout belongs to --discover");
  if (password_given && c.action != CommandLine::kVariables) {
    Bad("--password belongs to --variables; the logger's password is the key Password in "
        "[General] of the configuration");
  }
  if (c.ini && c.action != CommandLine::kVariables) Bad("--ini belongs to --variables");
  // Testing ini alone is enough, because the line before has already tied --ini to --variables.
  // Swapping the two would change which message --period --ini gives without --variables.
  if (period_given && !c.ini) Bad("--period belongs to --variables NAD --ini");
  // The other options that do not fit --check were refused by the tests above; what is left to
  // exclude is --headless and --data-dir.
  if (c.action == CommandLine::kCheck && (c.headless || !c.data_dir.empty())) {
    Bad("--check runs on its own, with --config only");
  }
  if (tool && (config_given || c.headless || !c.data_dir.empty())) {
    Bad(std::string(c.action == CommandLine::kDiscover ? "--discover" : "--variables") +
        " runs on its own, without --config, --data-dir or --headless");
  }
  return c;
}

// The text repeats values held elsewhere: the timeout of 2000 from kDefaultDiscoverTimeout, the
// five periods of kPeriods and the option names of the parser. Nothing ties them together, so a
// change there has to be made here too.
std::string CommandLineHelpText() {
  // A raw literal: line breaks and indentation are printed as typed. A closing bracket directly
  // followed by a double quote would end it early.
  return R"(Usage: VemtaNiloLogger [--headless] [--config FILE] [--data-dir DIR]
       VemtaNiloLogger --check [--config FILE]
       VemtaNiloLogger --discover [--adapter NAME] [--timeout MS]
       VemtaNiloLogger --variables NAD [--ini [--period P]] [--adapter NAME] [--password TEXT]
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
  --check            loads the configuration (the one beside the program, or FILE of
                     --config), asks every controller it names once, through the
                     adapter and with the password its [General] gives, and lists each
                     tag with what became of it: found (type and value), no such
                     variable, element out of range, controller not answering (and
                     why), or a tag text that does not parse. Ends with status 0 when
                     every tag was found, 1 otherwise, 2 when the configuration cannot
                     be loaded. Nothing is written, neither to a controller nor to a file.
  --discover         lists the controllers that answer a discovery broadcast (NAD and
                     address) and ends
  --variables NAD    lists the global variables of controller NAD (1000 or c1000:
                     name, type, array count, access, description) from the allocation
                     file in the controller, for writing tag lines, and ends
  --ini              with --variables: prints them as a section of the configuration
                     instead, ready to paste: one VarN= line per variable, and one per
                     element of an array (c1000.levels[0], c1000.levels[1], ...)
  --period P         with --ini: the section, 1s (the default), 10s, 1min, 10min or 1h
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
