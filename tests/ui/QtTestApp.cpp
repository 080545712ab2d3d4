// One QApplication for all widget tests of this program, made before the first
// test and without a display.

#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>
#include <cstdlib>
#include <memory>

namespace {

class TQtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // ctest sets it; this covers running the program by hand on a desktop.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fApp = std::make_unique<QApplication>(fArgc, fArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    // QApplication takes the user's locale; day names and AM/PM in the
    // expected texts are those of the C locale.
    std::setlocale(LC_TIME, "C");
  }
  void TearDown() override { fApp.reset(); }

 private:
  int fArgc = 1;
  char fName[16] = "test_ui";
  char* fArgv[2] = {fName, nullptr};
  std::unique_ptr<QApplication> fApp;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TQtApplicationEnvironment);

}  // namespace
