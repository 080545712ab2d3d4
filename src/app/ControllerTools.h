#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "model/ControllerVariable.h"

// The command line's tools for writing a configuration. Both return the exit
// status: 0 on success, 1 with a message on err otherwise. An empty adapter
// broadcasts on every local adapter; a named one that does not exist is an
// error, never a reason to broadcast elsewhere.

// Lists the controllers that answer a discovery broadcast within timeout ms,
// one line each: "c" NAD, then the address.
int RunDiscover(const std::string& adapter, int32_t timeout, std::ostream& out, std::ostream& err);

// Downloads the allocation archive of controller nad and lists its global
// variables: name, type, array count, access and description; with ini, the
// section text VariablesIniText gives instead.
int RunVariables(int32_t nad, const std::string& adapter, const std::string& password,
                 std::ostream& out, std::ostream& err, bool ini = false,
                 const std::string& period = "1s");

// A section of the configuration that logs every variable of vars (one entry per
// variable, as the download gives it with arrays as single variables) every
// period: a comment line, "[period]", then Var1=c<nad>.<name> and so on, an
// array as one line per element, since a tag names one element at most.
std::string VariablesIniText(int32_t nad, const ControllerVariableList& vars,
                             const std::string& period);

// "int", "real", ... as the allocation text writes the type.
const char* VariableTypeName(VariableType typ);
