#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "LocalDateTime.h"
#include "uFormatSettings.h"

class TGadgetVar;

// The layouts of the data file.
struct TDataRowLayout {
  bool Csv = false;
  // csv only: 0 one line per value, above 0 one table row with the time stamp
  // first, below 0 one table row without it.
  int32_t CsvTableFormat = 0;
};

// Builds the output of one cycle into Out (emptied first) from the tag slots of
// the cycle; an empty slot is nullptr. Returns false when no slot was filled,
// that is when nothing is to be written.
bool FormatDataRow(std::string& Out, TDateTime Now, std::span<const TGadgetVar* const> Slots,
                   const TDataRowLayout& Layout, const FormatSettings& Settings);
