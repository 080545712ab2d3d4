#pragma once

#include <ostream>
#include <string>

// What --check ends with.
enum CheckStatus : int {
  kCheckAllFound = 0,
  kCheckTagsNotFound = 1,
  kCheckNotLoaded = 2,  // the configuration cannot be loaded at all
};

// Loads the configuration ini_file as the logger does, asks every controller it
// names once (through the adapter and with the password of its [General], a read
// only: write values of tag texts are not sent) and lists each tag on out with
// where it stands and what became of it. Returns the exit status; a
// configuration that cannot be loaded is told on err.
int RunCheck(const std::string& ini_file, std::ostream& out, std::ostream& err);
