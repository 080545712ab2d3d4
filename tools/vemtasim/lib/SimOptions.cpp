#include "vemtasim/lib/SimOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

[[noreturn]] void Bad(const std::string& Option, const std::string& Why) {
  throw std::invalid_argument(Option + ": " + Why);
}

long long ParseInt(const std::string& Option, const std::string& Text, long long Min,
                   long long Max) {
  long long v = 0;
  const char* end = Text.data() + Text.size();
  auto [p, ec] = std::from_chars(Text.data(), end, v, 10);
  if (ec != std::errc() || p != end || Text.empty() || v < Min || v > Max)
    Bad(Option, "\"" + Text + "\" is no whole number from " + std::to_string(Min) + " to " +
                    std::to_string(Max));
  return v;
}

double ParseNumber(const std::string& Option, const std::string& Text) {
  double v = 0;
  const char* end = Text.data() + Text.size();
  auto [p, ec] = std::from_chars(Text.data(), end, v);
  if (ec != std::errc() || p != end || Text.empty() || !std::isfinite(v))
    Bad(Option, "\"" + Text + "\" is no number");
  return v;
}

std::vector<std::string> SplitAt(const std::string& Text, char Sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto pos = Text.find(Sep, start);
    parts.push_back(Text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

SimBehaviourOption ParseBehaviour(const std::string& Option, const std::string& Text) {
  using B = SimBehaviourOption;
  if (Option == "--set") {
    const auto eq = Text.find('=');
    if (eq == std::string::npos || eq == 0) Bad(Option, "expected NAME=VALUE");
    return {B::Set, Text.substr(0, eq), 0, 0, ParseNumber(Option, Text.substr(eq + 1))};
  }
  const std::vector<std::string> p = SplitAt(Text, ':');
  if (p[0].empty()) Bad(Option, "no variable name");
  if (Option == "--trigger") {
    if (p.size() != 3) Bad(Option, "expected NAME:VALUE:EVERY_S");
    const double every = ParseNumber(Option, p[2]);
    if (every < 0.001 || every > 86400) Bad(Option, "EVERY_S must lie from 0.001 to 86400");
    return {B::Trigger, p[0], static_cast<int>(std::lround(every * 1000)), 0,
            ParseNumber(Option, p[1])};
  }
  // --ramp NAME[:PERIOD_MS[:LOW:HIGH]] and --square NAME:PERIOD_MS[:LOW:HIGH]
  const bool ramp = Option == "--ramp";
  if (!(p.size() == 2 || p.size() == 4 || (ramp && p.size() == 1)))
    Bad(Option,
        ramp ? "expected NAME[:PERIOD_MS[:LOW:HIGH]]" : "expected NAME:PERIOD_MS[:LOW:HIGH]");
  B b{ramp ? B::Ramp : B::Square, p[0], 60000, 0, ramp ? 100.0 : 1.0};
  if (p.size() >= 2) b.PeriodMs = static_cast<int>(ParseInt(Option, p[1], 2, 86400000));
  if (p.size() == 4) {
    b.Low = ParseNumber(Option, p[2]);
    b.High = ParseNumber(Option, p[3]);
  }
  return b;
}

std::string ReadFileBytes(const std::string& Name) {
  std::ifstream in(Name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read allocation file " + Name);
  return s.str();
}

}  // namespace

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
  --verbose, -v      prints the variables of each controller and every datagram
  --help, -h         prints this text

Controller options. Given before the first --nad they apply to every controller;
given after a --nad they apply to that controller only.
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

SimOptions ParseSimArgs(const std::vector<std::string>& Args) {
  SimOptions o;
  SimControllerOptions defaults;
  SimControllerOptions* current = &defaults;
  std::vector<SimControllerOptions> controllers;
  controllers.reserve(Args.size());  // keeps `current` valid while controllers are added
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    if (a == "--help" || a == "-h") {
      o.Help = true;
      continue;
    }
    if (a == "--verbose" || a == "-v") {
      o.Verbose = true;
      continue;
    }
    static const char* const valued[] = {"--bind",     "--port", "--nad",    "--alc",     "--model",
                                         "--password", "--ramp", "--square", "--trigger", "--set"};
    if (std::find(std::begin(valued), std::end(valued), a) == std::end(valued))
      Bad(a, "unknown option");
    if (i + 1 >= Args.size()) Bad(a, "needs a value");
    const std::string& v = Args[++i];
    if (a == "--bind") {
      o.Bind = v;
    } else if (a == "--port") {
      o.Port = static_cast<int>(ParseInt(a, v, 0, 65535));
    } else if (a == "--nad") {
      controllers.push_back(defaults);
      current = &controllers.back();
      current->Config.NAD = static_cast<int32_t>(ParseInt(a, v, 1, 2147483647));
    } else if (a == "--alc") {
      current->AlcFile = v;
    } else if (a == "--model") {
      current->Config.Model = static_cast<uint16_t>(ParseInt(a, v, 0, 65535));
    } else if (a == "--password") {
      current->Config.Password = v;
    } else {  // --ramp, --square, --trigger, --set
      current->Behaviours.push_back(ParseBehaviour(a, v));
    }
  }
  if (controllers.empty()) controllers.push_back(defaults);
  o.Controllers = std::move(controllers);
  return o;
}

std::vector<std::string> ApplySimOptions(Simulator& Sim, const SimOptions& Options) {
  std::vector<std::string> warnings;
  for (const SimControllerOptions& co : Options.Controllers) {
    SimControllerConfig config = co.Config;
    if (!co.AlcFile.empty()) {
      config.AlcText = ReadFileBytes(co.AlcFile);
      const auto slash = co.AlcFile.find_last_of('/');
      config.AlcEntryName = slash == std::string::npos ? co.AlcFile : co.AlcFile.substr(slash + 1);
    }
    SimController& c = Sim.AddController(config);
    const std::string who = "controller " + std::to_string(config.NAD);
    if (!c.ParseError().empty()) warnings.push_back(who + ": " + c.ParseError());
    for (const SimBehaviourOption& b : co.Behaviours) {
      bool ok = false;
      switch (b.Kind) {
        case SimBehaviourOption::Ramp:
          ok = c.SetRamp(b.Name, b.PeriodMs, b.Low, b.High);
          break;
        case SimBehaviourOption::Square:
          ok = c.SetSquare(b.Name, b.PeriodMs, b.Low, b.High);
          break;
        case SimBehaviourOption::Trigger:
          ok = c.SetTrigger(b.Name, b.High, b.PeriodMs);
          break;
        case SimBehaviourOption::Set: {
          const auto vars = c.Variables();
          for (const SimVariable& v : vars)
            if (v.Name == b.Name)
              for (int k = 0; k < std::max(v.ArrayCount, 1); ++k)
                ok = c.SetValue(b.Name, b.High, k) || ok;
          break;
        }
      }
      if (!ok)
        throw std::runtime_error(who + " has no variable \"" + b.Name +
                                 "\" of type bit, word, int, long or real");
    }
  }
  return warnings;
}
