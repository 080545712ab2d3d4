#include "DataRow.h"

#include <charconv>

#include "uGadgetVars.h"
#include "uValueText.h"

namespace {

void AppendInt(std::string& Out, int32_t v) {
  char buf[12];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  Out.append(buf, r.ptr);
}

// Name, with the element index of an array element: level[2].
void AppendNameText(std::string& Out, const TGadgetVar& Tag) {
  Out += Tag.Name();
  if (Tag.IsArray()) {
    Out += '[';
    AppendInt(Out, Tag.ArrayIndex());
    Out += ']';
  }
}

bool HasNameText(const TGadgetVar& Tag) {
  return !Tag.Name().empty() || Tag.IsArray();
}

void AppendValue(std::string& Out, const TGadgetVar& Tag, const FormatSettings& Settings) {
  if (const auto& var = Tag.VemtaVar()) {
    const Variant value = var->Value();
    // A 32-bit integer's value text is its plain digits; the general formatter
    // is only needed for reals, and it is the costly part of a row.
    if (value.IsFloat()) {
      AppendValueText(Out, value.ToDouble(), Settings);
    } else {
      AppendInt(Out, value.ToInt32());
    }
  } else {
    Out += '?';
  }
}

// sep c1000 sep2 name = value, as " c1000.name=value" or ";c1000;name;value".
void AppendEntry(std::string& Out, const TGadgetVar& Tag, bool Csv,
                 const FormatSettings& Settings) {
  Out += Csv ? ';' : ' ';
  Out += 'c';
  AppendInt(Out, Tag.NAD());
  Out += Csv ? ';' : '.';
  AppendNameText(Out, Tag);
  Out += Csv ? ';' : '=';
  AppendValue(Out, Tag, Settings);
}

}  // namespace

bool FormatDataRow(std::string& Out, TDateTime Now, std::span<const TGadgetVar* const> Slots,
                   const TDataRowLayout& Layout, const FormatSettings& Settings) {
  Out.clear();
  std::string stamp;
  AppendTimeStamp(stamp, Now, Settings.TimeSeparator);

  const bool linePerValue = Layout.Csv && Layout.CsvTableFormat == 0;
  if (!Layout.Csv || Layout.CsvTableFormat > 0) Out += stamp;
  bool anyFilled = false;
  for (const TGadgetVar* tag : Slots) {
    if (tag != nullptr) anyFilled = true;
    if (linePerValue) {
      if (tag == nullptr || !HasNameText(*tag)) continue;
      if (!Out.empty()) Out += "\r\n";
      Out += stamp;
      AppendEntry(Out, *tag, true, Settings);
    } else if (Layout.Csv) {
      if (tag == nullptr) {
        Out += ";;;";
      } else {
        AppendEntry(Out, *tag, true, Settings);
      }
    } else if (tag != nullptr && HasNameText(*tag)) {
      AppendEntry(Out, *tag, false, Settings);
    }
  }
  return anyFilled;
}
