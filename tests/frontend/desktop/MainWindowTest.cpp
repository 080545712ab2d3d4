#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/InstanceGuard.h"
#include "frontend/desktop/MainWindow.h"
#include "frontend/desktop/QuitSignals.h"
#include "frontend/desktop/UiResources.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "model/Time.h"
#include "output/datafile/DataFileOutput.h"
#include "tests/common/TempDir.h"
#include "tests/frontend/desktop/QtTestApp.h"
#include "tests/frontend/desktop/RegionalSettings.h"
#include "tests/logger/FakePool.h"
#include "web/WebStatus.h"

namespace {

bool SameImage(const QPixmap& a, const QPixmap& b) {
  return !a.isNull() && a.toImage() == b.toImage();
}

// The window with the real logger behind it, a fake variable server with one
// controller (NAD 1000), a time of day the test sets and a loop whose clock runs
// in real time, so that Qt's waiting wakes it, and skips ahead when the test
// wants a timer now.
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("VemtaNiloLogger.ini",
               "[General]\nLogFormat=csv\n[1s]\nVar1=c1000.temperature\nVar2=c1000.level\n"
               "[1h]\nVar1=c1000.counter\n");
    window_ = std::make_unique<MainWindow>(German(), loop_,
                                           [this](const QUrl& u) { opened_.push_back(u); });
    auto s = std::make_unique<FakePool>();
    pool_ = s.get();
    pool_->AddVar(1000, "temperature", 21.5);
    pool_->AddVar(1000, "level", 3);
    pool_->AddVar(1000, "counter", 7);
    logger_ = std::make_unique<Logger>(dir_.File("VemtaNiloLogger.ini"), std::move(s), *window_,
                                       loop_, German(),
                                       [this] { return InstantFromLocalDateTime(Clock(), 3600); });
    logger_->Outputs().Add(
        std::make_unique<DataFileOutput>(logger_->Log(), logger_->OutputBaseName(), German()));
    window_->SetLogger(logger_.get());
    window_->Initialize();
  }
  void TearDown() override {
    window_->SetLogger(nullptr);
    logger_.reset();
    window_.reset();
  }

  DateTime Clock() {
    ++clock_calls_;
    if (clock_step_ > 0) now_ += clock_step_;
    return now_;
  }
  void At(int h, int m, int s) { now_ = EncodeDateTime(2024, 1, 15, h, m, s); }
  // The loop's clock skips ms ahead; the window runs what is due then, as it
  // does when the loop's handle wakes it.
  void Skip(int64_t ms) {
    skipped_ += ms;
    window_->DispatchEvents();
  }
  // One read tick at a time of day.
  void TickAt(int h, int m, int s) {
    At(h, m, s);
    Skip(Logger::kReadInterval);
  }

  template <class T>
  T* Child(const char* name) const {
    T* c = window_->findChild<T*>(QLatin1String(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  QString Text(const char* label) const { return Child<QLabel>(label)->text(); }
  void Click(const char* button) const { Child<QPushButton>(button)->click(); }

  void ExpectRunState(int action, int tray, const char* status) const {
    EXPECT_EQ(window_->ActionImageIndex(), action);
    EXPECT_TRUE(SameImage(Child<QLabel>("action_picture")->pixmap(), ActionPicture(action)))
        << "picture shown is not ilAction[" << action << "]";
    EXPECT_EQ(window_->TrayImageIndex(), tray);
    EXPECT_TRUE(SameImage(window_->TrayIcon()->icon().pixmap(16), StatusIcon(tray).pixmap(16)))
        << "tray icon is not ilStatus[" << tray << "]";
    EXPECT_EQ(Text("status_label"), status);
  }

  TempDir dir_;
  int64_t skipped_ = 0;
  EventLoop loop_{[this] { return MonotonicMilliseconds() + skipped_; }};
  DateTime now_ = EncodeDateTime(2024, 1, 15, 10, 5, 30);
  double clock_step_ = 0;
  int clock_calls_ = 0;
  std::vector<QUrl> opened_;
  std::unique_ptr<MainWindow> window_;
  FakePool* pool_ = nullptr;
  std::unique_ptr<Logger> logger_;
};

TEST_F(MainWindowTest, StartsStoppedWithTheCaptionAndTimersOfTheDesign) {
  EXPECT_EQ(window_->windowTitle(), "VemtaNiloLogger v1.2.4");
  EXPECT_EQ(window_->size(), QSize(397, 211));
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize()) << "resizable";
  ExpectRunState(0, 0, "stopped");
  for (const char* label : {"uptime_label", "last_read_at_label", "last_error_at_label"}) {
    EXPECT_EQ(Text(label), "---") << label;
  }
  EXPECT_EQ(Text("read_cycles_label"), "0");
  EXPECT_EQ(Text("last_error_at_caption"), "Last error at:");
  EXPECT_EQ(Child<QPushButton>("open_data_button")->text(), "Open csv file");
  EXPECT_TRUE(Child<QPushButton>("close_button")->isDefault());

  // The timers run on the loop the window dispatches: a read tick within 200 ms,
  // which shows no read flash while stopped, and a check of the configuration
  // file within 10 s.
  const int64_t passes = logger_->ReadTimerPasses();
  Skip(200);
  EXPECT_EQ(logger_->ReadTimerPasses(), passes + 1);
  ExpectRunState(0, 0, "stopped");
  dir_.Write("VemtaNiloLogger.ini", "[General]\nAutorun=1\n[1s]\nVar1=c1000.level\n");
  const timespec later[2] = {{1900000000, 0}, {1900000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.File("VemtaNiloLogger.ini").c_str(), later, 0), 0);
  Skip(10000);
  EXPECT_TRUE(logger_->Running());
}

TEST_F(MainWindowTest, LabelsShowTheCountersAfterACycle) {
  Click("start_button");  // Start at 10:05:30
  TickAt(10, 5, 31);      // the 1s group; the 1h group waits for 11:00
  EXPECT_EQ(Text("variables_label"), "3");
  EXPECT_EQ(Text("read_cycles_label"), "1");
  EXPECT_EQ(Text("read_errors_label"), "0");
  EXPECT_EQ(Text("uptime_label"), "0 days, 00:00:01");
  EXPECT_EQ(Text("last_read_at_label"), "15.01.2024 10:05:31");
  EXPECT_EQ(Text("last_error_at_label"), "---") << "never had an error";

  pool_->failing.insert(1000);
  TickAt(10, 5, 32);
  EXPECT_EQ(Text("read_cycles_label"), "2");
  EXPECT_EQ(Text("read_errors_label"), "2");
  EXPECT_EQ(Text("last_error_at_label"), "15.01.2024 10:05:32");

  // After Stop the run time keeps its last value and the counters stay.
  Click("stop_button");
  TickAt(10, 5, 33);
  EXPECT_EQ(Text("uptime_label"), "0 days, 00:00:02");
  EXPECT_EQ(Text("read_cycles_label"), "2");
}

TEST_F(MainWindowTest, DataFileButtonIsEnabledExactlyWhileStopped) {
  QPushButton* open = Child<QPushButton>("open_data_button");
  EXPECT_TRUE(open->isEnabled());
  Click("start_button");
  EXPECT_FALSE(open->isEnabled());
  TickAt(10, 5, 31);
  EXPECT_FALSE(open->isEnabled());
  Click("stop_button");
  EXPECT_TRUE(open->isEnabled());
  open->click();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QString::fromStdString(logger_->DataFile())));
  EXPECT_TRUE(opened_[0].toLocalFile().endsWith(".csv"));

  // A load with Autorun starts logging; a txt configuration renames the button.
  dir_.Write("VemtaNiloLogger.ini", "[General]\nAutorun=1\n[1s]\nVar1=c1000.level\n");
  const timespec later[2] = {{1900000000, 0}, {1900000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.File("VemtaNiloLogger.ini").c_str(), later, 0), 0);
  Skip(Logger::kReloadInterval);  // the file's check, and the read ticks before it
  EXPECT_TRUE(logger_->Running());
  EXPECT_EQ(open->text(), "Open txt file");
  EXPECT_FALSE(open->isEnabled());
}

// Every state the picture and the tray icon can show, in one run: the read
// flash, an error, the flash while in error, and the way back.
TEST_F(MainWindowTest, RunStatePicturesAndTrayImageFollowTheLogger) {
  ExpectRunState(0, 0, "stopped");
  Click("start_button");
  ExpectRunState(1, 1, "running");

  TickAt(10, 5, 31);
  ExpectRunState(2, 1, "running");
  Skip(Logger::kShowReadInterval);  // the flash ends
  ExpectRunState(1, 1, "running");

  pool_->failing.insert(1000);
  TickAt(10, 5, 32);
  ExpectRunState(2, 2, "running");  // the flash began before the error was known
  Skip(Logger::kShowReadInterval);
  ExpectRunState(3, 2, "running");

  TickAt(10, 5, 33);
  ExpectRunState(4, 2, "running");
  Skip(Logger::kShowReadInterval);
  ExpectRunState(3, 2, "running");

  pool_->failing.clear();
  TickAt(10, 5, 34);
  ExpectRunState(4, 1, "running");  // flashing as in error, the tray already clear
  Skip(Logger::kShowReadInterval);
  ExpectRunState(1, 1, "running");

  Click("stop_button");
  ExpectRunState(0, 0, "stopped");
}

TEST_F(MainWindowTest, ReadFlashEndsByItselfAfterItsTimer) {
  Click("start_button");
  TickAt(10, 5, 31);
  ASSERT_EQ(window_->ActionImageIndex(), 2);
  EXPECT_TRUE(ProcessEventsUntil([&] { return window_->ActionImageIndex() == 1; }));
}

TEST_F(MainWindowTest, ClosingHidesTheWindowAndLoggingGoesOn) {
  Click("start_button");
  window_->show();
  ASSERT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->close()) << "the close must be refused";
  EXPECT_FALSE(window_->isVisible());

  // Esc is no way to close it; the Close button is.
  window_->show();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(window_.get(), &esc);
  EXPECT_TRUE(window_->isVisible());
  Click("close_button");
  EXPECT_FALSE(window_->isVisible());

  // The real timers keep reading: every clock call is a second later.
  const int64_t cycles = logger_->ReadCycles();
  clock_step_ = 1.0 / 86400;
  EXPECT_TRUE(ProcessEventsUntil([&] { return logger_->ReadCycles() >= cycles + 2; }));
  EXPECT_TRUE(logger_->Running());
  EXPECT_NE(window_->TrayIcon(), nullptr);
}

TEST_F(MainWindowTest, TrayMenuOpensTheWindowOrExits) {
  QMenu* menu = window_->TrayIcon()->contextMenu();
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), "Open NiloLogger");
  EXPECT_EQ(items[1]->text(), "Open status page");
  EXPECT_EQ(items[2]->text(), "Exit");
  EXPECT_EQ(menu->defaultAction(), items[0]);
  EXPECT_TRUE(items[0]->font().bold());

  // No web server in this logger: no page to open.
  emit menu->aboutToShow();
  EXPECT_FALSE(items[1]->isEnabled());
  // With one, the default browser gets its address.
  dir_.Write("VemtaNiloLogger.ini",
             "[General]\n[1s]\nVar1=c1000.level\n[Web]\nListen=127.0.0.1:0\n");
  logger_->Outputs().Add(
      std::make_unique<WebStatus>(logger_->Pool(), logger_->Settings(), logger_->Log()));
  logger_->ReloadNow();
  Skip(Logger::kReadInterval);  // the reload runs at the next pass
  emit menu->aboutToShow();
  ASSERT_TRUE(items[1]->isEnabled());
  items[1]->trigger();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].toString().startsWith("http://127.0.0.1:"))
      << opened_[0].toString().toStdString();

  window_->hide();
  items[0]->trigger();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->TerminateRequested());
  items[2]->trigger();
  EXPECT_TRUE(window_->TerminateRequested());
  EXPECT_TRUE(logger_->Terminating());
}

TEST_F(MainWindowTest, TrayToolTipNamesEachControllerAndItsError) {
  Click("start_button");
  pool_->failing.insert(1000);
  TickAt(10, 5, 31);
  const QString tip = window_->TrayIcon()->toolTip();
  EXPECT_TRUE(tip.startsWith("VemtaNiloLogger v1.2.4\nrunning, read errors")) << tip.toStdString();
  EXPECT_TRUE(tip.contains("NAD 1000: PLC not responding!")) << tip.toStdString();
}

TEST_F(MainWindowTest, AboutBoxIsModalAndLoggingGoesOnWhileItIsOpen) {
  Click("start_button");
  clock_step_ = 1.0 / 86400;
  const int64_t cycles = logger_->ReadCycles();
  bool was_open = false;
  bool read_while_open = false;
  QTimer::singleShot(0, window_->AboutDialog(), [&] {
    was_open = window_->AboutDialog()->isVisible() && window_->AboutDialog()->isModal();
    read_while_open = ProcessEventsUntil([&] { return logger_->ReadCycles() >= cycles + 2; });
    window_->AboutDialog()->close();
  });
  Click("about_button");  // returns when the box is closed
  EXPECT_TRUE(was_open);
  EXPECT_TRUE(read_while_open);
  EXPECT_FALSE(window_->AboutDialog()->isVisible());
}

// A later start of the same program asks through the guard; the hidden window
// comes back.
TEST_F(MainWindowTest, ShowRequestOfASecondStartShowsTheHiddenWindow) {
  InstanceGuard first(dir_.File("VemtaNiloLogger.ini"), dir_.Path());
  ASSERT_FALSE(first.CheckPreviousInstance(static_cast<int32_t>(getpid()), 1));
  window_->WatchShowRequests(first);
  window_->hide();

  InstanceGuard second(dir_.File("VemtaNiloLogger.ini"), dir_.Path());
  EXPECT_TRUE(second.CheckPreviousInstance(static_cast<int32_t>(getpid()) + 1, 1));
  EXPECT_TRUE(ProcessEventsUntil([&] { return window_->isVisible(); }));
}

// The layout was made for a narrow face; with the desktop's sans-serif every
// text, at its longest, must still fit its control.
TEST_F(MainWindowTest, LongestTextsFitTheirControls) {
  // Values as ShowStatus sets them, at their longest.
  LoggerStatus v;
  v.running = true;
  v.logging_started_at = EncodeDateTime(2000, 1, 1, 0, 0, 0);
  v.now = v.logging_started_at + 10000 + 0.99;
  v.variables = 2147483647;
  v.read_cycles = 2147483647;
  v.last_read_at = EncodeDateTime(2024, 12, 31, 23, 59, 59);
  v.last_error_at = v.last_read_at;
  MainWindow us_window(UsTwelveHour(), loop_, [](const QUrl&) {});
  us_window.ShowStatus(v);
  window_->ShowStatus(v);

  for (MainWindow* w : {window_.get(), &us_window}) {
    const QRect client(QPoint(0, 0), w->size());
    for (const QLabel* l : w->findChildren<QLabel*>()) {
      SCOPED_TRACE(l->objectName().toStdString() + " " + l->text().toStdString());
      const QRect at(l->mapTo(w, QPoint(0, 0)), l->size());
      EXPECT_TRUE(client.contains(at));
      if (l->text().isEmpty()) continue;
      const QFontMetrics fm(l->font());
      EXPECT_LE(fm.horizontalAdvance(l->text()), l->width());
      EXPECT_LE(fm.height(), l->height());
    }
  }
  const QLabel* status = Child<QLabel>("status_label");
  for (const char* text : {"running", "stopped"}) {
    EXPECT_LE(QFontMetrics(status->font()).horizontalAdvance(text), status->width()) << text;
  }
  for (QPushButton* b : window_->findChildren<QPushButton*>()) {
    SCOPED_TRACE(b->objectName().toStdString());
    EXPECT_EQ(b->size(), QSize(75, 25));
    QStyleOptionButton option;
    option.initFrom(b);
    option.rect = b->rect();
    const int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b).width();
    for (const char* text : {"Open csv file", "Open txt file"}) {
      const QString t = b->objectName() == "open_data_button" ? QString(text) : b->text();
      EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(t), room) << t.toStdString();
    }
  }
}

}  // namespace

namespace {

// kill or the end of the session ends the program the way Exit does.
TEST_F(MainWindowTest, TermSignalEndsTheProgramLikeExit) {
  {
    QuitSignals quit([this] { window_->Exit(); });
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(ProcessEventsUntil([&] { return window_->TerminateRequested(); }));
    EXPECT_TRUE(logger_->Terminating());
  }
  // Afterwards the former handling is back.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace

namespace {

// A load runs inside the notifier that dispatches the loop; the events Qt lets
// through meanwhile include the other notifiers, so a signal still ends it.
TEST_F(MainWindowTest, TermSignalDuringALongLoadEndsIt) {
  std::string text = "[General]\nAutorun=1\n[1s]\n";
  for (int k = 0; k < 100000; ++k) text += "Var" + std::to_string(k) + "=c1000.level\n";
  dir_.Write("VemtaNiloLogger.ini", text);
  const timespec later[2] = {{1900000000, 0}, {1900000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.File("VemtaNiloLogger.ini").c_str(), later, 0), 0);
  QuitSignals quit([this] { window_->Exit(); });
  int pumps = 0;
  logger_->SetLoadPump([&] {
    if (++pumps == 1) raise(SIGTERM);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  });
  // The file's check is due as soon as Qt wakes the window for the next timer.
  skipped_ += Logger::kReloadInterval;
  EXPECT_TRUE(ProcessEventsUntil([&] { return window_->TerminateRequested(); }));
  EXPECT_TRUE(logger_->Terminating());
  EXPECT_EQ(logger_->VariableCount(), 3) << "the load went on to its end";
  logger_->SetLoadPump({});
}

}  // namespace
