// Tag texts come from the configuration file and from request strings. Whatever
// they hold, parsing must stay inside the text and give a consistent tag; the
// only error it may raise is the floating-point overflow of a huge write text.
// Each tag is also bound to a variable of every type to run the write texts
// through their conversion.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/Tag.h"

namespace {

void Check(bool Ok) {
  if (!Ok) std::abort();
}

void BindToEveryType(Tag& tag) {
  for (VariableType typ : {kTypeBit, kTypeWord, kTypeInt, kTypeLong, kTypeReal, kTypeTimer}) {
    auto v = std::make_shared<ControllerVariable>("v", 0, 4, 4, 0, 0, kScopeGlobal, typ,
                                                  kVisibilityUser, kReadWrite, "", Variant());
    const int32_t before = v->ControllerValue();
    try {
      tag.SetVariable(v);
    } catch (const OverflowError&) {
      Check(typ == kTypeReal);
    }
    Check(tag.Variable() == v);
    if (!tag.WriteReq()) Check(v->ControllerValue() == before);
    if (tag.IsArray()) Check(v->ArrayIndex() == tag.ArrayIndex());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);

  int32_t Nad = 0, Index = 0;
  std::string Name, Write;
  bool Accepted = false;
  bool Overflow = false;
  try {
    Accepted = ParseTagText(Text, Nad, Name, Index, Write);
  } catch (const OverflowError&) {
    Overflow = true;
  }
  if (Accepted) {
    Check(Index >= -1);
    Check(Name.size() < Text.size());
    Check(Write.size() < Text.size());
  }

  try {
    Tag tag(Text);
    Check(!Overflow);
    Check(tag.FullName() == (Accepted ? Text : std::string()));
    Check(tag.ReadReq() == Accepted);
    Check(tag.WriteReq() == !tag.WriteValue().empty());
    if (Accepted) {
      Check(tag.NAD() == Nad && tag.Name() == Name && tag.ArrayIndex() == Index &&
            tag.WriteValue() == Write);
    }
    BindToEveryType(tag);
  } catch (const OverflowError&) {
    Check(Overflow);
  }
  return 0;
}
