#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// The command line's tools for writing a configuration. Both return the exit
// status: 0 on success, 1 with a message on AErr otherwise. An empty AAdapter
// broadcasts on every local adapter; a named one that does not exist is an
// error, never a reason to broadcast elsewhere.

// Lists the controllers that answer a discovery broadcast within ATimeout ms,
// one line each: "c" NAD, then the address.
int RunDiscover(const std::string& AAdapter, int32_t ATimeout, std::ostream& AOut,
                std::ostream& AErr);

// Downloads the allocation archive of controller ANAD and lists its global
// variables: name, type, array count, access and description.
int RunVariables(int32_t ANAD, const std::string& AAdapter, const std::string& APassword,
                 std::ostream& AOut, std::ostream& AErr);
