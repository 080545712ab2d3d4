/*
 * Splits a tag text into its parts and binds tags to controller variables. A tag built from text
 * gets its fields from ParseTagText and raises a read request, plus a write request if a write
 * text came through. That write text stays a string until SetVariable supplies a variable, whose
 * type decides how it is parsed and which range applies. The group methods unbind through the same
 * SetVariable, which leaves requests and write text in place.
 */
#include "model/Tag.h"

#include "model/NumberText.h"

bool ParseTagText(std::string_view text, int32_t& out_nad, std::string& out_name,
                  int32_t& out_array_index, std::string& out_write_text) {
  std::string_view s = text;
  const size_t dot = s.find('.');
  if (s.empty() || dot == std::string_view::npos) return false;
  if (s[0] != 'c' && s[0] != 'C') return false;
  int32_t nad;
  // A dot at position 0 has already failed the letter test, so dot - 1 cannot wrap.
  if (!TryParseIntegerText(s.substr(1, dot - 1), nad)) return false;

  // The integer text holds no "=", so a write part starts after the dot.
  std::string_view write_text;
  if (const size_t eq = s.find('='); eq != std::string_view::npos) {
    write_text = s.substr(eq + 1);
    s = s.substr(0, eq);
    float single;
    // Only the write part is dropped when it is no decimal text: c5.a=x still gives the tag a,
    // without a write.
    if (!TryParseDecimalTextAsSingle(write_text, single)) write_text = {};
    // A "\" right before the "=" belongs to neither part, unless an earlier
    // "\" shows that the name uses backslashes of its own.
    if (const size_t bs = s.find('\\'); bs != std::string_view::npos && bs + 1 == s.size()) {
      s.remove_suffix(1);
    }
  }

  std::string name(s.substr(dot + 1));
  int32_t index = -1;
  const size_t open = name.find('[');
  const size_t close = name.find(']');
  // At least one character must stand between the brackets, so a[] keeps them in its name and the
  // index stays -1.
  if (open != std::string::npos && close != std::string::npos && open + 1 < close) {
    int32_t v;
    if (TryParseIntegerText(std::string_view(name).substr(open + 1, close - open - 1), v) &&
        v >= 0) {
      // Text behind the bracket is kept: a[3]b becomes ab with index 3.
      name.erase(open, close - open + 1);
      index = v;
    }
  }

  out_nad = nad;
  out_name = std::move(name);
  out_array_index = index;
  out_write_text.assign(write_text);
  return true;
}

Tag::Tag(const std::string& full_name) {
  if (ParseTagText(full_name, nad_, name_, array_index_, write_value_)) {
    full_name_ = full_name;
    read_req_ = true;
    write_req_ = !write_value_.empty();
  }
}

Tag::Tag(std::string full_name, std::string out_name, int32_t nad, int32_t out_array_index,
         std::string write_value)
    : name_(std::move(out_name)),
      full_name_(std::move(full_name)),
      array_index_(out_array_index),
      nad_(nad),
      read_req_(true),
      write_value_(std::move(write_value)) {
  write_req_ = !write_value_.empty();
}

namespace {

// The range is tested before any narrowing cast, so 70000 for a word variable is refused, not cut
// to 16 bits. A text such as 21.5 passes ParseTagText but is no integer text, so only a real
// variable takes it.
bool IntegerWriteText(const std::string& text, int32_t low, int32_t high, int32_t& value) {
  return TryParseIntegerText(text, value) && value >= low && value <= high;
}

// Carries a pending write text over into the variable's value; a text the
// variable's type does not take leaves the value as it was.
void ApplyWriteText(ControllerVariable& v, const std::string& text) {
  int32_t i;
  switch (v.Typ()) {
    case kTypeBit:
      if (IntegerWriteText(text, 0, 1, i)) v.SetValue(Variant(static_cast<uint8_t>(i)));
      break;
    case kTypeWord:
      if (IntegerWriteText(text, 0, 65535, i)) v.SetValue(Variant(static_cast<uint16_t>(i)));
      break;
    case kTypeInt:
      if (IntegerWriteText(text, -32768, 32767, i)) v.SetValue(Variant(static_cast<int16_t>(i)));
      break;
    case kTypeLong:
      if (IntegerWriteText(text, -2147483647, 2147483647, i)) v.SetValue(Variant(i));
      break;
    case kTypeReal: {
      float f;
      if (TryParseDecimalTextAsSingle(text, f) && f >= -3.4e38 && f <= 3.4e38) {
        v.SetValue(Variant(static_cast<double>(f)));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void Tag::SetVariable(ControllerVariablePtr v) {
  variable_ = std::move(v);
  if (!variable_) return;
  // The element is selected before the pending text is applied, so that the write goes to this
  // tag's element.
  if (IsArray()) variable_->SetArrayIndex(array_index_);
  if (write_req_) ApplyWriteText(*variable_, write_value_);
}

void TagGroup::ClearVariableReferences() {
  for (const auto& tag : items_) {
    if (tag) tag->SetVariable(nullptr);
  }
}

void TagGroup::ClearVariableReferencesByNAD(int32_t nad) {
  for (const auto& tag : items_) {
    if (tag && tag->NAD() == nad) tag->SetVariable(nullptr);
  }
}
