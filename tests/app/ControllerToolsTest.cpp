#include <gtest/gtest.h>

#include "app/ControllerTools.h"
#include "model/TextLines.h"

namespace {

// The section text --variables --ini prints: one tag line per variable, an array as its
// elements, numbered on through the whole list.
TEST(ControllerTools, VariablesIniTextNamesEveryVariableAndElement) {
  const struct {
    const char* alc;
    int32_t nad;
    const char* period;
    const char* expected;
  } cases[] = {
      {"0100 2 1 0 1 global bit flag\r\n"
       "0110 2 3 0 2 global int arr\r\n"
       "0120 2 1 0 4 global real level\r\n",
       1000, "1s",
       "; 3 global variables of c1000\n"
       "[1s]\n"
       "Var1=c1000.flag\n"
       "Var2=c1000.arr[0]\n"
       "Var3=c1000.arr[1]\n"
       "Var4=c1000.arr[2]\n"
       "Var5=c1000.level\n"},
      {"0100 2 1 0 2 global word w\r\n", 7, "10min",
       "; 1 global variable of c7\n"
       "[10min]\n"
       "Var1=c7.w\n"},
      {"", 1000, "1h", "; 0 global variables of c1000\n[1h]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ControllerVariableList vars;
    // Any text, not only one that begins as a controller's does (NAD -1).
    vars.LoadFromStr(SplitTextLines(c.alc), -1, true);
    EXPECT_EQ(VariablesIniText(c.nad, vars, c.period), c.expected);
  }
}

}  // namespace
