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

void Check(bool ok) {
  if (!ok) std::abort();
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  int32_t nad = 0, index = 0;
  std::string name, write;
  bool accepted = false;
  bool overflow = false;
  try {
    accepted = ParseTagText(text, nad, name, index, write);
  } catch (const OverflowError&) {
    overflow = true;
  }
  if (accepted) {
    Check(index >= -1);
    Check(name.size() < text.size());
    Check(write.size() < text.size());
  }

  try {
    Tag tag(text);
    Check(!overflow);
    Check(tag.FullName() == (accepted ? text : std::string()));
    Check(tag.ReadReq() == accepted);
    Check(tag.WriteReq() == !tag.WriteValue().empty());
    if (accepted) {
      Check(tag.NAD() == nad && tag.Name() == name && tag.ArrayIndex() == index &&
            tag.WriteValue() == write);
    }
    BindToEveryType(tag);
  } catch (const OverflowError&) {
    Check(overflow);
  }
  return 0;
}
