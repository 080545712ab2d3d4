#pragma once

#include <span>
#include <string_view>

// A file of the status page, compiled into the program so the page works
// without a network: our own page and the charting library it plots with.
struct WebAsset {
  std::string_view path;  // "/status.js"
  std::string_view bytes;
};

// Every embedded file; generated at build time.
std::span<const WebAsset> WebAssets();
