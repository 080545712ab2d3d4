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

void Check(bool ok) {
  if (!ok) std::abort();
}

// Far below the default limit, so that inputs with huge arrays stay quick.
constexpr int32_t kMaxCount = 100000;

void CheckList(const ControllerVariableList& list, bool arrays_as_single_var) {
  Check(list.Count() <= kMaxCount);
  for (const auto& v : list) {
    Check(v != nullptr);
    Check(v->Scope() == kScopeGlobal);
    Check(v->Typ() != kTypeNone && v->Typ() != kTypeConst);
    Check(!v->Name().empty() && v->Name().find(' ') == std::string::npos);
    Check(v->Address() != -1 && v->Size() != -1 && v->Offset() != -1 && v->ArrayCount() != -1);
    Check(v->Visibility() != kVisibilityHidden);
    if (arrays_as_single_var) {
      Check(v->ArrayIndex() == 0);
    } else {
      Check(v->ArrayIndex() >= 0 && v->ArrayIndex() < v->ArrayCount());
    }
    (void)v->RealAddress();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const int32_t nad = (mode & 1) ? -1 : 1000;
  const bool single = (mode & 2) != 0;

  std::vector<std::string> lines;
  for (auto l : SplitTextLines(rest)) lines.emplace_back(l);
  ControllerVariableList list;
  list.SetMaxCount(kMaxCount);
  try {
    list.LoadFromStr(lines, nad, single);
  } catch (const AlcParseError& e) {
    Check(e.Line() >= 0 && static_cast<size_t>(e.Line()) < lines.size());
  }
  CheckList(list, single);

  std::istringstream in{std::string(rest)};
  ControllerVariableList from_stream;
  from_stream.SetMaxCount(kMaxCount);
  try {
    from_stream.LoadFromStream(in, -1);
  } catch (const AlcParseError&) {
  }
  CheckList(from_stream, false);
  return 0;
}
