#pragma once
// The command line of the vemtasim program, parsed apart from main so tests reach it.

#include <string>
#include <vector>

#include "vemtasim/lib/Simulator.h"

struct SimBehaviourOption {
  enum Kind { Ramp, Square, Trigger, Set } Kind;
  std::string Name;
  int PeriodMs = 0;  // ramp and square period, trigger interval
  double Low = 0;
  double High = 0;  // the trigger's and the constant's value
};

struct SimControllerOptions {
  SimControllerConfig Config;
  std::string AlcFile;  // empty: Config.AlcText (the demo program)
  std::vector<SimBehaviourOption> Behaviours;
};

struct SimOptions {
  std::string Bind = "0.0.0.0";
  int Port = Simulator::DefaultPort;
  bool Verbose = false;
  bool Help = false;
  std::vector<SimControllerOptions> Controllers;  // at least one after parsing
};

// Args without the program name. Throws std::invalid_argument naming the bad option.
SimOptions ParseSimArgs(const std::vector<std::string>& Args);
std::string SimHelpText();

// Adds the controllers to Sim: reads the allocation files and sets the behaviours.
// Throws std::runtime_error for an unreadable file or a behaviour naming no stored
// variable. Returns warnings (allocation texts the parser rejects part of).
std::vector<std::string> ApplySimOptions(Simulator& Sim, const SimOptions& Options);
