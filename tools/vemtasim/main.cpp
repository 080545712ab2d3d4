// vemtasim: the controller simulator as a program (the demo's controller, and a peer
// for trying the logger by hand). See --help.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vemtasim/lib/SimOptions.h"
#include "vemtasim/lib/Simulator.h"

namespace {

const char* KindName(SimVariableKind K) {
  static const char* const names[] = {"bit", "word", "int", "long", "real", "other"};
  return names[K];
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  try {
    options = ParseSimArgs(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "vemtasim: " << e.what() << "\nTry 'vemtasim --help'.\n";
    return 2;
  }
  if (options.Help) {
    std::cout << SimHelpText();
    return 0;
  }

  // Blocked before any thread starts, so only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Simulator sim(options.Bind, static_cast<uint16_t>(options.Port));
  if (options.Verbose)
    sim.SetLog([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  try {
    for (const std::string& w : ApplySimOptions(sim, options))
      std::cerr << "vemtasim: warning: " << w << "\n";
    sim.Start();
  } catch (const std::exception& e) {
    std::cerr << "vemtasim: " << e.what() << "\n";
    return 1;
  }

  std::cout << "vemtasim: listening on " << options.Bind << ":" << sim.Port() << std::endl;
  for (const SimControllerOptions& co : options.Controllers) {
    SimController& c = sim.Controller(co.Config.NAD);
    const std::vector<SimVariable> vars = c.Variables();
    std::cout << "vemtasim: controller " << c.NAD() << ", model " << co.Config.Model << ", "
              << vars.size() << " variables" << (co.Config.Password.empty() ? "" : ", password")
              << std::endl;
    if (options.Verbose)
      for (const SimVariable& v : vars)
        std::printf("  %-24s %-5s at 0x%04X%s\n", v.Name.c_str(), KindName(v.Kind),
                    static_cast<unsigned>(v.Address),
                    v.ArrayCount > 1 ? (" [" + std::to_string(v.ArrayCount) + "]").c_str() : "");
    std::fflush(stdout);
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  sim.Stop();
  std::cout << "vemtasim: stopped" << std::endl;
  return 0;
}
