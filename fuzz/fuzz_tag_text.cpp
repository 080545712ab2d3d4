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

void BindToEveryType(TGadgetVar& Tag) {
  for (TVemtaVarTyp typ : {vtBit, vtWord, vtInt, vtLong, vtReal, vtTimer}) {
    auto v = std::make_shared<TVemtaVar>("v", 0, 4, 4, 0, 0, vsGlobal, typ, vvUser, vaReadWrite, "",
                                         Variant());
    const int32_t before = v->VemtaValue();
    try {
      Tag.SetVemtaVar(v);
    } catch (const EOverflow&) {
      Check(typ == vtReal);
    }
    Check(Tag.VemtaVar() == v);
    if (!Tag.WriteReq()) Check(v->VemtaValue() == before);
    if (Tag.IsArray()) Check(v->ArrayIndex() == Tag.ArrayIndex());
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
  } catch (const EOverflow&) {
    Overflow = true;
  }
  if (Accepted) {
    Check(Index >= -1);
    Check(Name.size() < Text.size());
    Check(Write.size() < Text.size());
  }

  try {
    TGadgetVar Tag(Text);
    Check(!Overflow);
    Check(Tag.FullName() == (Accepted ? Text : std::string()));
    Check(Tag.ReadReq() == Accepted);
    Check(Tag.WriteReq() == !Tag.WriteValue().empty());
    if (Accepted) {
      Check(Tag.NAD() == Nad && Tag.Name() == Name && Tag.ArrayIndex() == Index &&
            Tag.WriteValue() == Write);
    }
    BindToEveryType(Tag);
  } catch (const EOverflow&) {
    Check(Overflow);
  }
  return 0;
}
