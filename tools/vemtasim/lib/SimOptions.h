#pragma once
// The command line of the vemtasim program, parsed apart from main so tests reach it.

#include <string>
#include <vector>

#include "vemtasim/lib/Simulator.h"

struct SimBehaviourOption {
  enum Kind { kRamp, kSquare, kTrigger, kSet } kind;
  std::string name;
  int period_ms = 0;  // ramp and square period, trigger interval
  double low = 0;
  double high = 0;  // the trigger's and the constant's value
};

struct SimControllerOptions {
  SimControllerConfig config;
  int32_t nad_count = 1;  // controllers of NADs Config.nad, Config.nad + 1, ... alike
  std::string alc_file;   // empty: Config.AlcText (the demo program)
  std::vector<SimBehaviourOption> behaviours;
};

struct SimOptions {
  std::string bind = "0.0.0.0";
  int port = Simulator::kDefaultPort;
  bool verbose = false;
  bool help = false;
  std::vector<SimControllerOptions> controllers;  // at least one after parsing
};

// Args without the program name. Throws std::invalid_argument naming the bad option.
SimOptions ParseSimArgs(const std::vector<std::string>& args);
std::string SimHelpText();

// Adds the controllers to Sim: reads the allocation files and sets the behaviours.
// Throws std::runtime_error for an unreadable file or a behaviour naming no stored
// variable. Returns warnings (allocation texts the parser rejects part of).
std::vector<std::string> ApplySimOptions(Simulator& sim, const SimOptions& options);
