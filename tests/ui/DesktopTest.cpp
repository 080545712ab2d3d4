#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/Desktop.h"

namespace {

// Sets or clears an environment variable for one scope.
class TScopedEnv {
 public:
  TScopedEnv(const char* AName, const char* AValue) : fName(AName) {
    if (const char* old = std::getenv(AName)) fOld = old;
    if (AValue != nullptr) {
      setenv(AName, AValue, 1);
    } else {
      unsetenv(AName);
    }
  }
  ~TScopedEnv() {
    if (fOld) {
      setenv(fName.c_str(), fOld->c_str(), 1);
    } else {
      unsetenv(fName.c_str());
    }
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string fName;
  std::optional<std::string> fOld;
};

// Qt ends the process when its display cannot be reached, so the choice of
// front end must not trust a DISPLAY that leads nowhere.
TEST(Desktop, AvailableOnlyWithAReachableDisplayOrAScreenlessPlatform) {
  struct TCase {
    const char* Platform;
    const char* Display;
    const char* Wayland;
    bool Available;
  };
  const std::vector<TCase> cases = {
      {nullptr, nullptr, nullptr, false},
      {"offscreen", nullptr, nullptr, true},
      {"minimal", nullptr, nullptr, true},
      {"xcb", nullptr, nullptr, false},    // chosen, but nothing to reach
      {nullptr, ":9731", nullptr, false},  // no such local X server
      {nullptr, "unix:9731.0", nullptr, false},
      {nullptr, "", nullptr, false},
      {nullptr, "no display", nullptr, false},
      {nullptr, "remote.example:0", nullptr, true},  // remote: taken on trust
      {nullptr, nullptr, "/nonexistent/wayland-9", false},
  };
  const TScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  for (const TCase& c : cases) {
    const TScopedEnv platform("QT_QPA_PLATFORM", c.Platform);
    const TScopedEnv display("DISPLAY", c.Display);
    const TScopedEnv wayland("WAYLAND_DISPLAY", c.Wayland);
    EXPECT_EQ(DesktopAvailable(), c.Available)
        << (c.Platform ? c.Platform : "-") << " " << (c.Display ? c.Display : "-") << " "
        << (c.Wayland ? c.Wayland : "-");
  }
}

}  // namespace
