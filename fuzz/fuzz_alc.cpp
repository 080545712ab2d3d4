// The allocation text arrives from the controller inside an archive: anything
// may be in it. Loading must stay inside the text, keep memory bounded and only
// ever raise the line parse error; what it adds must be what a variable line
// can describe. The first byte picks the NAD and the array form for the
// line-list entry point; the raw bytes also go through the stream entry point.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "model/ControllerVariable.h"
#include "model/TextLines.h"

namespace {

void Check(bool Ok) {
  if (!Ok) std::abort();
}

// Far below the default limit, so that inputs with huge arrays stay quick.
constexpr int32_t kMaxCount = 100000;

void CheckList(const ControllerVariableList& List, bool ArraysAsSingleVar) {
  Check(List.Count() <= kMaxCount);
  for (const auto& v : List) {
    Check(v != nullptr);
    Check(v->Scope() == kScopeGlobal);
    Check(v->Typ() != kTypeNone && v->Typ() != kTypeConst);
    Check(!v->Name().empty() && v->Name().find(' ') == std::string::npos);
    Check(v->Address() != -1 && v->Size() != -1 && v->Offset() != -1 && v->ArrayCount() != -1);
    Check(v->Visibility() != kVisibilityHidden);
    if (ArraysAsSingleVar) {
      Check(v->ArrayIndex() == 0);
    } else {
      Check(v->ArrayIndex() >= 0 && v->ArrayIndex() < v->ArrayCount());
    }
    (void)v->RealAddress();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t Mode = Data[0];
  const std::string_view Rest(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const int32_t Nad = (Mode & 1) ? -1 : 1000;
  const bool Single = (Mode & 2) != 0;

  std::vector<std::string> Lines;
  for (auto l : SplitTextLines(Rest)) Lines.emplace_back(l);
  ControllerVariableList List;
  List.SetMaxCount(kMaxCount);
  try {
    List.LoadFromStr(Lines, Nad, Single);
  } catch (const AlcParseError& e) {
    Check(e.Line() >= 0 && static_cast<size_t>(e.Line()) < Lines.size());
  }
  CheckList(List, Single);

  std::istringstream In{std::string(Rest)};
  ControllerVariableList FromStream;
  FromStream.SetMaxCount(kMaxCount);
  try {
    FromStream.LoadFromStream(In, -1);
  } catch (const AlcParseError&) {
  }
  CheckList(FromStream, false);
  return 0;
}
