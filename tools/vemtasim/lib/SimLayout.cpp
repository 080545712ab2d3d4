/*
 * Turns an allocation text into a table of variables with their places in data memory.
 * LayOutVariables decodes the text, lets ControllerVariableList parse its lines and copies each
 * result into a SimVariable, with KindOf reducing the parser's types to the simulator's kinds.
 * Width and ElementAddress then derive element sizes and addresses from that table, which nothing
 * here changes afterwards.
 */
#include "vemtasim/lib/SimLayout.h"

#include <stdexcept>

#include "model/ControllerVariable.h"
#include "model/TextLines.h"

int SimVariable::Width() const {
  switch (kind) {
    case kSimBit:
      return 1;
    case kSimWord:
    case kSimInt:
      return 2;
    case kSimLong:
    case kSimReal:
      return 4;
    case kSimOther:
      break;
  }
  return 0;
}

// With address 0x110, stride 4 and a count of 4, index 3 gives 0x110 + 3 * 4 = 0x11C. Without an
// array the index is ignored. A sum above 0xFFFF keeps its low 16 bits, so 0x10004 becomes 0x0004.
uint16_t SimVariable::ElementAddress(int index) const {
  // The logger's arithmetic: 32-bit, then taken as a 16-bit data address.
  const uint32_t a = array_count > 1 ? address + static_cast<uint32_t>(index) * stride : address;
  return static_cast<uint16_t>(a);
}

// The match is exact, and with duplicate names the first entry wins. The pointer leads into vars,
// so it ends with the layout or when vars reallocates.
const SimVariable* SimLayout::Find(const std::string& name) const {
  for (const SimVariable& v : vars)
    if (v.name == name) return &v;
  return nullptr;
}

namespace {

SimVariableKind KindOf(VariableType t) {
  switch (t) {
    case kTypeBit:
      return kSimBit;
    case kTypeWord:
      return kSimWord;
    case kTypeInt:
      return kSimInt;
    case kTypeLong:
      return kSimLong;
    case kTypeReal:
      return kSimReal;
    // Other types stay in the layout with name and address, but their Width is 0.
    default:
      return kSimOther;
  }
}

}  // namespace

SimLayout LayOutVariables(const std::string& alc_text, int32_t nad) {
  SimLayout layout;
  ControllerVariableList list;
  const std::string text = DecodeTextBytes(alc_text);
  try {
    list.LoadFromStr(SplitTextLines(text), nad, true);
  } catch (const std::exception& e) {
    // Caught here so that the loop below still runs over what the list holds by then.
    layout.parse_error = e.what();
  }
  for (const ControllerVariablePtr& v : list) {
    // The sum stays 32 bits wide in the layout; narrowing to 16 bits is left to ElementAddress.
    layout.vars.push_back({v->Name(), static_cast<uint32_t>(v->Address() + v->Offset()),
                           static_cast<uint32_t>(v->Size()), v->ArrayCount(), KindOf(v->Typ())});
  }
  return layout;
}

const std::string& DemoAlcText() {
  // Addresses leave gaps, as a compiler's allocation does; the local and the constant
  // show that only global variables count.
  static const std::string kText =
      ";CPU Vemta-2 demo program\r\n"
      ";Addr    Flags Count Offset Size Scope Type Name Description\r\n"
      "00000100 2 1 0 1 global bit pump Pump running\r\n"
      "00000102 2 1 0 2 global word pieces Pieces made\r\n"
      "00000104 2 1 0 2 global int temperature Temperature in 0.1 degrees\r\n"
      "00000108 2 1 0 4 global long total Total pieces\r\n"
      "0000010C 2 1 0 4 global real level Tank level in percent\r\n"
      "00000110 2 4 0 4 global real levels Levels of the four tanks\r\n"
      "00000120 2 1 0 1 global bit trigger Set by the program, cleared by the logger\r\n"
      "00000122 3 1 0 2 global word version Program version\r\n"
      "00000200 0 1 0 2 local int scratch\r\n"
      "00000000 0 1 0 2 global const LIMIT\r\n";
  return kText;
}
