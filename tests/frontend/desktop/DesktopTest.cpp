#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "frontend/desktop/Desktop.h"

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Qt ends the process when its display cannot be reached, so the choice of
// front end must not trust a DISPLAY that leads nowhere.
TEST(Desktop, AvailableOnlyWithAReachableDisplayOrAScreenlessPlatform) {
  struct Case {
    const char* platform;
    const char* display;
    const char* wayland;
    bool available;
  };
  const std::vector<Case> cases = {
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
  const ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  for (const Case& c : cases) {
    const ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    const ScopedEnv display("DISPLAY", c.display);
    const ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(DesktopAvailable(), c.available)
        << (c.platform ? c.platform : "-") << " " << (c.display ? c.display : "-") << " "
        << (c.wayland ? c.wayland : "-");
  }
}

}  // namespace
