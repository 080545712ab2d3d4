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

// The enum value is the index, so the names must keep the order of SimVariableKind and a new kind
// needs an entry here; value 2 gives "int".
const char* KindName(SimVariableKind k) {
  static const char* const kNames[] = {"bit", "word", "int", "long", "real", "other"};
  return kNames[k];
}

}  // namespace

// Exit codes: 2 for bad arguments, 1 if setup or start fails, 0 after help or a normal stop.
int main(int argc, char** argv) {
  SimOptions options;
  try {
    options = ParseSimArgs(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "vemtasim: " << e.what() << "\nTry 'vemtasim --help'.\n";
    return 2;
  }
  if (options.help) {
    std::cout << SimHelpText();
    return 0;
  }

  // Blocked before any thread starts, so only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask. Unblocked, either signal would by default end the process
  // before sim.Stop could run.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Simulator sim(options.bind, static_cast<uint16_t>(options.port));
  if (options.verbose)
    sim.SetLog([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  try {
    // Warnings are printed and startup goes on; an exception here or from Start ends the program.
    for (const std::string& w : ApplySimOptions(sim, options))
      std::cerr << "vemtasim: warning: " << w << "\n";
    sim.Start();
  } catch (const std::exception& e) {
    std::cerr << "vemtasim: " << e.what() << "\n";
    return 1;
  }

  std::cout << "vemtasim: listening on " << options.bind << ":" << sim.Port() << std::endl;
  for (const SimControllerOptions& co : options.controllers) {
    // Only the first controller of a group is asked, and its variable count is printed for all:
    // NAD 5 with a count of 3 shows as "5-7".
    SimController& c = sim.Controller(co.config.nad);
    const std::vector<SimVariable> vars = c.Variables();
    if (co.nad_count > 1)
      std::cout << "vemtasim: controllers " << c.NAD() << "-" << c.NAD() + co.nad_count - 1
                << ", model " << co.config.model << ", " << vars.size() << " variables each";
    else
      std::cout << "vemtasim: controller " << c.NAD() << ", model " << co.config.model << ", "
                << vars.size() << " variables";
    // Tells only that a password is set, not what it is.
    std::cout << (co.config.password.empty() ? "" : ", password") << std::endl;
    // Address 26 prints as 0x001A; the count in brackets appears only for arrays of more than one
    // element.
    if (options.verbose)
      for (const SimVariable& v : vars)
        std::printf("  %-24s %-5s at 0x%04X%s\n", v.name.c_str(), KindName(v.kind),
                    static_cast<unsigned>(v.address),
                    v.array_count > 1 ? (" [" + std::to_string(v.array_count) + "]").c_str() : "");
    std::fflush(stdout);
  }

  int sig = 0;
  // Blocks the main thread until a signal arrives. Stop then runs as ordinary code rather than in
  // a signal handler, where locking or joining threads is not allowed.
  sigwait(&stop_signals, &sig);
  sim.Stop();
  std::cout << "vemtasim: stopped" << std::endl;
  return 0;
}
