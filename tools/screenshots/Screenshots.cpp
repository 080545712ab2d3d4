// Renders the windows of the desktop front end without a display into PNG
// files, for a look at the layout:  vnl_screenshots OUTPUT_FOLDER
// The main window is driven by the real logger over a stand-in server whose
// controller either answers every read or none.

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "frontend/desktop/AboutBox.h"
#include "frontend/desktop/MainWindow.h"
#include "frontend/desktop/UiResources.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "model/Tag.h"
#include "polling/ControllerPool.h"

namespace {

// Controllers that answer every read at once with 1.5, or none.
class ScreenshotServer : public ControllerPool {
 public:
  // Looked at when a job is posted, so a change affects only later jobs.
  bool fail = false;

  void Clear() override {
    status_.clear();
    lists_.clear();
  }
  bool HasController(int32_t nad) const override {
    for (const ControllerStatus& c : status_) {
      if (c.nad == nad) return true;
    }
    return false;
  }
  void AddController(int32_t nad, const ControllerSettings&) override {
    ControllerStatus c;
    c.nad = nad;
    status_.push_back(c);
  }
  // Keeps just the number of tags. The index returned counts per controller: 0 for its first list,
  // 1 for the second. Post finds the list by it.
  int AddTagList(int32_t nad, TagGroup& tags) override {
    lists_[nad].push_back(tags.Count());
    return static_cast<int>(lists_[nad].size()) - 1;
  }
  void Start() override {}
  // Does the job on the spot and queues the result for TakeResult. Ticket and kind are copied so
  // that the caller can match the answer to its job.
  void Post(int32_t nad, const ControllerJob& job) override {
    ControllerResult r;
    r.nad = nad;
    r.ticket = job.ticket;
    r.kind = job.kind;
    r.ok = !fail;
    if (job.kind == ControllerJob::Kind::kRead) {
      // One value for each tag of the list, also when the read fails; they are then left as
      // default Variants. An unknown list index makes at() throw.
      r.values.resize(static_cast<size_t>(lists_[nad].at(static_cast<size_t>(job.list))));
      if (!fail) {
        for (auto& v : r.values) v = Variant(1.5);
      }
    }
    for (ControllerStatus& c : status_) {
      if (c.nad != nad) continue;
      c.state = fail ? ControllerState::kDown : ControllerState::kRunning;
      if (fail) c.last_error = "PLC not responding!";
    }
    ready_.push_back(std::move(r));
  }
  // Hands out results in the order posted. On an empty queue it returns false and leaves the
  // argument alone.
  bool TakeResult(ControllerResult& result) override {
    if (ready_.empty()) return false;
    result = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return true;
  }
  // No descriptor to wait on: a result is ready as soon as Post returns.
  int ResultHandle() const override { return -1; }
  void NoteLate(int32_t) override {}
  void NoteSkipped(int32_t) override {}
  std::vector<ControllerStatus> Status() const override { return status_; }

 private:
  std::vector<ControllerStatus> status_;
  std::map<int32_t, std::vector<int>> lists_;
  std::vector<ControllerResult> ready_;
};

// Events are processed between show and grab so that layout and pending updates are done. The
// widget stays visible; hiding it is up to the caller.
bool Save(QWidget& widget, const QString& dir, const char* name) {
  widget.show();
  QApplication::processEvents();
  const QString path = QDir(dir).filePath(QLatin1String(name));
  if (!widget.grab().save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

// All pictures side by side, four times their size, on white.
bool SavePictureSheet(const QString& dir) {
  QList<QPixmap> row1, row2;
  for (int i = 0; i < kActionImageCount; ++i) row1.append(ActionPicture(i));
  for (int i = 0; i < kStatusImageCount; ++i) {
    row2.append(StatusIcon(i).pixmap(QSize(16, 16)));
    row2.append(StatusIcon(i).pixmap(QSize(32, 32)));
  }
  const int zoom = 3;
  // Room for five action pictures: each takes 64 * 3 + 10 = 202, and from x = 10 that ends at
  // 1020, the width. The height is 192 + 96 + 96 + 40 = 424; the rows start at 10, 212 and 318.
  QPixmap sheet(5 * 64 * zoom + 60, 64 * zoom + 32 * zoom + 96 + 40);
  sheet.fill(Qt::white);
  {
    // The block ends the painter before the sheet is saved.
    QPainter p(&sheet);
    int x = 10;
    for (const QPixmap& pm : row1) {
      p.drawPixmap(QRect(x, 10, 64 * zoom, 64 * zoom), pm);
      x += 64 * zoom + 10;
    }
    x = 10;
    const int y2 = 20 + 64 * zoom;
    for (const QPixmap& pm : row2) {
      p.drawPixmap(QRect(x, y2, pm.width() * zoom, pm.height() * zoom), pm);
      x += pm.width() * zoom + 10;
    }
    const int y3 = y2 + 32 * zoom + 10;
    p.drawPixmap(QRect(10, y3, 111 * zoom, 26 * zoom), LogoPicture());
    p.drawPixmap(QRect(20 + 111 * zoom, y3, 96, 96), ProgramPicture());
  }
  const QString path = QDir(dir).filePath(QStringLiteral("pictures.png"));
  std::printf("%s\n", qPrintable(path));
  return sheet.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  // The 0 keeps a platform already set by the user. It must come before QApplication, which picks
  // the platform when built.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  bool ok = true;

  QTemporaryDir work;
  const std::string ini = QDir(work.path()).filePath("VemtaNiloLogger.ini").toStdString();
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the logger is given its path.
  std::ofstream(ini) << "[General]\nLogFormat=csv\n[1s]\nVar1=c1000.temperature\n"
                        "Var2=c1000.level\n[10s]\nVar1=c1000.counter\n[c1000.batch_ready]\n"
                        "Var1=c1000.batch_no\n";
  const FormatSettings settings;
  // Read by the logger through a reference, so assigning to it sets the time of day. Fixed dates
  // keep the pictures alike from run to run.
  DateTime now = EncodeDateTime(2025, 3, 14, 8, 0, 0);
  auto server = std::make_unique<ScreenshotServer>();
  // Ownership goes to the logger below; this reference remains for switching fail later.
  ScreenshotServer& controller = *server;
  // The loop's clock skips to each timer the pictures need.
  int64_t ticks = 0;
  EventLoop loop([&] { return ticks; });
  MainWindow window(settings, loop, [](const QUrl&) {});
  Logger logger(ini, std::move(server), window, loop, settings,
                [&] { return InstantFromLocalDateTime(now, 0); });
  // Moves only the loop's clock and then lets the window handle what is due; the time of day has
  // to be set separately, beforehand.
  const auto skip = [&](int64_t ms) {
    ticks += ms;
    window.DispatchEvents();
  };
  // Window and logger need each other: the logger is built with the window, so the window learns
  // of it only afterwards.
  window.SetLogger(&logger);
  window.Initialize();
  ok &= Save(window, dir, "main-stopped.png");

  window.findChild<QPushButton*>(QStringLiteral("start_button"))->click();
  now = EncodeDateTime(2025, 3, 16, 11, 4, 5);
  skip(Logger::kReadInterval);
  skip(Logger::kShowReadInterval);
  ok &= Save(window, dir, "main-running.png");
  now = EncodeDateTime(2025, 3, 16, 11, 4, 6);
  skip(Logger::kReadInterval);
  // Saved without the second skip, by kShowReadInterval, that came before the running picture, so
  // the read is still being shown.
  ok &= Save(window, dir, "main-reading.png");

  // Set before the skip, so the next read is the first to fail.
  controller.fail = true;
  now = EncodeDateTime(2025, 3, 16, 11, 4, 7);
  skip(Logger::kReadInterval);
  skip(Logger::kShowReadInterval);
  ok &= Save(window, dir, "main-error.png");
  window.hide();

  ok &= Save(*window.AboutDialog(), dir, "about.png");
  window.AboutDialog()->hide();
  ok &= SavePictureSheet(dir);
  // The logger is declared after the window and so destroyed before it; the window must not keep a
  // pointer to it.
  window.SetLogger(nullptr);
  return ok ? 0 : 1;
}
