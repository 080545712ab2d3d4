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
