/*
 * Turns the command line into SimOptions and then into running configuration on a Simulator, in
 * two separate steps. ParseSimArgs checks syntax and ranges without touching files or the
 * simulator. ApplySimOptions then reads the allocation files, adds the controllers and sets their
 * behaviours, and it is here that a variable name is first checked against a program. Syntax
 * errors leave as std::invalid_argument through Bad, while files and variable names that fail
 * raise std::runtime_error.
 */
#include "vemtasim/lib/SimOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// The limit holds for one --nads range, not for the sum of several.
constexpr long long kMaxNadRange = 100000;

[[noreturn]] void Bad(const std::string& option, const std::string& why) {
  throw std::invalid_argument(option + ": " + why);
}

// Both bounds are inclusive. std::from_chars skips no leading blanks and takes no plus sign, and
// the comparison of p with end refuses trailing characters, so " 5", "+5" and "5x" all fail. A
// number too large for long long fails through ec.
long long ParseInt(const std::string& option, const std::string& text, long long min,
                   long long max) {
  long long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v, 10);
  if (ec != std::errc() || p != end || text.empty() || v < min || v > max)
    Bad(option, "\"" + text + "\" is no whole number from " + std::to_string(min) + " to " +
                    std::to_string(max));
  return v;
}

// std::from_chars also accepts "inf" and "nan", which is why the result must be finite as well.
double ParseNumber(const std::string& option, const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty() || !std::isfinite(v))
    Bad(option, "\"" + text + "\" is no number");
  return v;
}

// Empty parts are kept, so "a::b" gives "a", "" and "b", and an empty text gives one empty part.
// Callers may therefore read the first part without a size check.
std::vector<std::string> SplitAt(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    // For the last part pos is npos, and the huge length that results is cut by substr to the end
    // of the text.
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

SimBehaviourOption ParseBehaviour(const std::string& option, const std::string& text) {
  using B = SimBehaviourOption;
  if (option == "--set") {
    // Only the first '=' separates, and this form is handled before the split at colons, so a name
    // given to --set may contain a colon. "level=5" stores the name "level" with 5 in high.
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) Bad(option, "expected NAME=VALUE");
    return {B::kSet, text.substr(0, eq), 0, 0, ParseNumber(option, text.substr(eq + 1))};
  }
  const std::vector<std::string> p = SplitAt(text, ':');
  if (p[0].empty()) Bad(option, "no variable name");
  if (option == "--trigger") {
    if (p.size() != 3) Bad(option, "expected NAME:VALUE:EVERY_S");
    const double every = ParseNumber(option, p[2]);
    if (every < 0.001 || every > 86400) Bad(option, "EVERY_S must lie from 0.001 to 86400");
    // Seconds become whole milliseconds: "trigger:1:10" gives high 1 and period_ms 10000. The
    // limits above keep the result from 1 to 86400000, which fits an int.
    return {B::kTrigger, p[0], static_cast<int>(std::lround(every * 1000)), 0,
            ParseNumber(option, p[1])};
  }
  // --ramp NAME[:PERIOD_MS[:LOW:HIGH]] and --square NAME:PERIOD_MS[:LOW:HIGH]
  const bool ramp = option == "--ramp";
  // Three parts are refused because LOW is accepted only together with HIGH.
  if (!(p.size() == 2 || p.size() == 4 || (ramp && p.size() == 1)))
    Bad(option,
        ramp ? "expected NAME[:PERIOD_MS[:LOW:HIGH]]" : "expected NAME:PERIOD_MS[:LOW:HIGH]");
  // The 60000 survives only for a ramp given by name alone, since a square must bring its period.
  // "level:30000" as a ramp becomes 30000 ms from 0 to 100; as a square it would run from 0 to 1.
  B b{ramp ? B::kRamp : B::kSquare, p[0], 60000, 0, ramp ? 100.0 : 1.0};
  if (p.size() >= 2) b.period_ms = static_cast<int>(ParseInt(option, p[1], 2, 86400000));
  if (p.size() == 4) {
    b.low = ParseNumber(option, p[2]);
    b.high = ParseNumber(option, p[3]);
  }
  return b;
}

// Binary mode keeps the line ends as they are in the file, which matters because the text is
// served unchanged.
std::string ReadFileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // The test is on the input stream, not on s: an empty file inserts nothing and sets failbit on
  // s, yet it counts as read and gives an empty string.
  if (!in) throw std::runtime_error("cannot read allocation file " + name);
  return s.str();
}

// Applies the behaviours in command-line order and throws at the first one the controller does not
// accept; those before it stay set.
void ApplyBehaviours(SimController& c, const std::vector<SimBehaviourOption>& behaviours) {
  for (const SimBehaviourOption& b : behaviours) {
    bool ok = false;
    switch (b.kind) {
      case SimBehaviourOption::kRamp:
        ok = c.SetRamp(b.name, b.period_ms, b.low, b.high);
        break;
      case SimBehaviourOption::kSquare:
        ok = c.SetSquare(b.name, b.period_ms, b.low, b.high);
        break;
      case SimBehaviourOption::kTrigger:
        ok = c.SetTrigger(b.name, b.high, b.period_ms);
        break;
      case SimBehaviourOption::kSet: {
        const auto vars = c.Variables();
        // SetValue stands left of the || so that it runs for every element, even once ok is true.
        // One accepted element is enough for success, and std::max gives a variable with a count
        // below 1 a single write to element 0.
        for (const SimVariable& v : vars)
          if (v.name == b.name)
            for (int k = 0; k < std::max(v.array_count, 1); ++k)
              ok = c.SetValue(b.name, b.high, k) || ok;
        break;
      }
    }
    if (!ok)
      throw std::runtime_error("controller " + std::to_string(c.NAD()) + " has no variable \"" +
                               b.name + "\" of type bit, word, int, long or real");
  }
}

}  // namespace

// The defaults and limits quoted in this text are plain literals. A change to kMaxNadRange, to the
// ramp and square defaults in ParseBehaviour or to the default port must be repeated here.
std::string SimHelpText() {
  return R"(Usage: vemtasim [OPTION]...
Simulates Vemta controllers on the Q-link protocol over UDP. Each controller answers
the requests addressed to its NAD (a ping to NAD 0 is answered by all), serves its
program's allocation text as "alc.zip" and keeps its variables in data memory.
Answers go only to the sender of a request. Stop it with Ctrl+C (SIGINT) or SIGTERM.

  --bind ADDR        local IPv4 address to listen on (default 0.0.0.0)
  --port N           UDP port (default 8442); 0 lets the system choose one, and the
                     chosen port is printed on the first output line
  --nad N            adds a controller with NAD N (above 0); repeat it to host several.
                     Without any --nad one controller with NAD 1000 runs.
  --nads FIRST-LAST  adds a controller for every NAD from FIRST to LAST (at most
                     100000), as a --nad for each would
  --verbose, -v      prints the variables of each controller and every datagram
  --help, -h         prints this text

Controller options. Given before the first --nad they apply to every controller;
given after a --nad they apply to that controller only, after a --nads to each
controller of its range.
  --alc FILE         allocation text of the program (default: a built-in demo program);
                     variables are laid out at its addresses, and the file is served
                     unchanged inside "alc.zip"
  --model N          controller model (default 10; below 10 the code header lies at
                     0x20000, from 10 on at the kernel header's plc_head_adr)
  --password TEXT    refuse requests without the checksum of TEXT (default: none)
  --set NAME=VALUE   sets a variable (element 0 and all others of an array) to VALUE
  --ramp NAME[:PERIOD_MS[:LOW:HIGH]]
                     the variable rises from LOW to HIGH over PERIOD_MS, then again
                     (default 60000 ms, 0 to 100)
  --square NAME:PERIOD_MS[:LOW:HIGH]
                     the variable is LOW for the first half of PERIOD_MS and HIGH for
                     the second (default 0 and 1)
  --trigger NAME:VALUE:EVERY_S
                     sets the variable to VALUE every EVERY_S seconds (the logger
                     writes it back to 0)

Example: vemtasim --alc plant.alc --nad 1000 --ramp level:30000 --trigger trigger:1:10
)";
}

SimOptions ParseSimArgs(const std::vector<std::string>& args) {
  SimOptions o;
  SimControllerOptions defaults;
  // Controller options go to whatever current points at. It starts at defaults and never returns
  // there after the first --nad or --nads. With "--model 5 --nad 1 --nad 2 --model 12" both
  // controllers are copied with model 5, then only the second changes to 12.
  SimControllerOptions* current = &defaults;
  std::vector<SimControllerOptions> controllers;
  controllers.reserve(args.size());  // keeps `current` valid while controllers are added
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad option later in the line still throws.
      o.help = true;
      continue;
    }
    if (a == "--verbose" || a == "-v") {
      o.verbose = true;
      continue;
    }
    // Checked before the value is fetched, so an unknown last argument is reported as unknown and
    // not as lacking a value. A new valued option needs an entry here and its own branch below, or
    // it ends up in ParseBehaviour.
    static const char* const kValued[] = {"--bind",   "--port",    "--nad",      "--nads",
                                          "--alc",    "--model",   "--password", "--ramp",
                                          "--square", "--trigger", "--set"};
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued))
      Bad(a, "unknown option");
    if (i + 1 >= args.size()) Bad(a, "needs a value");
    // The next argument is taken as it is, even when it starts with a dash.
    const std::string& v = args[++i];
    if (a == "--bind") {
      o.bind = v;
    } else if (a == "--port") {
      o.port = static_cast<int>(ParseInt(a, v, 0, 65535));
    } else if (a == "--nad") {
      controllers.push_back(defaults);
      current = &controllers.back();
      current->config.nad = static_cast<int32_t>(ParseInt(a, v, 1, 2147483647));
    } else if (a == "--nads") {
      const auto dash = v.find('-');
      if (dash == std::string::npos) Bad(a, "expected FIRST-LAST");
      const long long first = ParseInt(a, v.substr(0, dash), 1, 2147483647);
      // FIRST serves as the lower bound for LAST, so a reversed range is refused.
      const long long last = ParseInt(a, v.substr(dash + 1), first, 2147483647);
      // The count is one more than the difference: 1-100000 differs by 99999 and passes, 1-100001
      // is refused.
      if (last - first >= kMaxNadRange)
        Bad(a, "more than " + std::to_string(kMaxNadRange) + " controllers");
      controllers.push_back(defaults);
      current = &controllers.back();
      current->config.nad = static_cast<int32_t>(first);
      current->nad_count = static_cast<int32_t>(last - first + 1);
    } else if (a == "--alc") {
      current->alc_file = v;
    } else if (a == "--model") {
      current->config.model = static_cast<uint16_t>(ParseInt(a, v, 0, 65535));
    } else if (a == "--password") {
      current->config.password = v;
    } else {  // --ramp, --square, --trigger, --set
      current->behaviours.push_back(ParseBehaviour(a, v));
    }
  }
  // Without any --nad the options gathered in defaults describe the one controller.
  if (controllers.empty()) controllers.push_back(defaults);
  o.controllers = std::move(controllers);
  return o;
}

std::vector<std::string> ApplySimOptions(Simulator& sim, const SimOptions& options) {
  std::vector<std::string> warnings;
  for (const SimControllerOptions& co : options.controllers) {
    // A working copy, so the file's bytes and the changing NAD do not flow back into the options.
    // The file is read once for a whole range.
    SimControllerConfig config = co.config;
    if (!co.alc_file.empty()) {
      config.alc_text = ReadFileBytes(co.alc_file);
      // Only the part after the last slash names the entry: "plants/a.alc" becomes "a.alc".
      const auto slash = co.alc_file.find_last_of('/');
      config.alc_entry_name =
          slash == std::string::npos ? co.alc_file : co.alc_file.substr(slash + 1);
    }
    for (int32_t k = 0; k < co.nad_count; ++k) {
      config.nad = co.config.nad + k;
      // AddController throws for a NAD already present, as when --nad 1005 meets --nads 1000-1009.
      // Controllers added before that remain in the simulator.
      SimController& c = sim.AddController(config);
      // Controllers of one range share their file: its warning is given once.
      if (k == 0 && !c.ParseError().empty())
        warnings.push_back("controller " + std::to_string(config.nad) + ": " + c.ParseError());
      ApplyBehaviours(c, co.behaviours);
    }
  }
  return warnings;
}
