#pragma once

#include <string>

// The running executable's full path (from /proc/self/exe); empty when the
// system does not tell it.
std::string ExecutablePath();

// The configuration beside the executable: its path with ".ini" in place of any
// extension (/opt/vnl/VemtaNiloLogger gives /opt/vnl/VemtaNiloLogger.ini).
std::string DefaultIniFile(const std::string& executable);

// file as an absolute path without "." and ".." parts and with the symbolic
// links of its existing folders resolved, so every way of naming one
// configuration gives the single-instance guard the same key. The file itself
// need not exist (it may be created later). Relative paths start at current_dir.
std::string AbsoluteConfigPath(const std::string& file, const std::string& current_dir);

// Where the data file, program log and rotated copies of ini_file go, without
// extension: beside the configuration (ini_file without its extension), or in
// data_dir under the configuration's base name when data_dir is not empty.
std::string OutputBaseName(const std::string& ini_file, const std::string& data_dir);

// Why the logger cannot write its files into dir (it does not exist, is no
// folder, or refuses a new file), as a line for the user; empty when it can.
std::string DataDirProblem(const std::string& dir);

// Why the configuration ini_file cannot be read, as a line for the user; empty
// when it can, and when it does not exist: a missing configuration is loaded
// once it is created.
std::string ConfigFileProblem(const std::string& ini_file);
