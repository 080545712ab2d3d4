#pragma once
// Where the global variables of an allocation text live in data memory, as the
// logger will see them: one entry per variable, arrays as one entry with a count.

#include <cstdint>
#include <string>
#include <vector>

enum SimVariableKind : uint8_t { kSimBit, kSimWord, kSimInt, kSimLong, kSimReal, kSimOther };

struct SimVariable {
  std::string name;
  uint32_t address = 0;  // address of element 0 (address + offset)
  uint32_t stride = 0;   // distance between elements (the size column)
  int array_count = 1;
  SimVariableKind kind = kSimOther;

  // Bytes the controller keeps per element; 0 for kinds the logger never transfers.
  int Width() const;
  uint16_t ElementAddress(int index) const;
};

struct SimLayout {
  std::vector<SimVariable> vars;
  // The parser's message when the text holds a bad line; the variables before it stay,
  // and the text is still served unchanged, so a client's own parse error can be tested.
  std::string parse_error;

  const SimVariable* Find(const std::string& name) const;
};

// NAD is handed to the parser as the logger hands its own: a text without the
// ";CPU Vemta-2 " start line then has no variables.
SimLayout LayOutVariables(const std::string& alc_text, int32_t nad);

// The program a controller runs when it is given no allocation text: a few variables of
// every transferable type, an array and a trigger flag, enough for the demo to show.
const std::string& DemoAlcText();
