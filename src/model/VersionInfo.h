#pragma once

#include <string>

// The build's four-part file version, cut to its first Level parts (level 3 gives
// 1.2.4); level 4 and above give it whole, a level below 1 the empty text.
std::string GetVersionText(int level);

// The same cut applied to any version text; an empty text stays empty.
std::string CutVersionText(const std::string& file_version, int level);
