#pragma once

#include <string>

// The running executable's full path (from /proc/self/exe); empty when the
// system does not tell it.
std::string ExecutablePath();

// The configuration beside the executable: its path with ".ini" in place of any
// extension (/opt/vnl/VemtaNiloLogger gives /opt/vnl/VemtaNiloLogger.ini).
std::string DefaultIniFile(const std::string& AExecutable);

// AFile as an absolute path without "." and ".." parts and with the symbolic
// links of its existing folders resolved, so every way of naming one
// configuration gives the single-instance guard the same key. The file itself
// need not exist (it may be created later). Relative paths start at ACurrentDir.
std::string AbsoluteConfigPath(const std::string& AFile, const std::string& ACurrentDir);

// Where the data file, program log and rotated copies of AIniFile go, without
// extension: beside the configuration (AIniFile without its extension), or in
// ADataDir under the configuration's base name when ADataDir is not empty.
std::string OutputBaseName(const std::string& AIniFile, const std::string& ADataDir);

// Why the logger cannot write its files into ADir (it does not exist, is no
// folder, or refuses a new file), as a line for the user; empty when it can.
std::string DataDirProblem(const std::string& ADir);

// Why the configuration AIniFile cannot be read, as a line for the user; empty
// when it can, and when it does not exist: a missing configuration is loaded
// once it is created.
std::string ConfigFileProblem(const std::string& AIniFile);
