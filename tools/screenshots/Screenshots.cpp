// Renders the windows of the desktop front end without a display into PNG
// files, for a look at the layout:  vnl_screenshots OUTPUT_FOLDER

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "fAbout.h"

namespace {

bool Save(QWidget& AWidget, const QString& ADir, const char* AName) {
  AWidget.show();
  QApplication::processEvents();
  const QString path = QDir(ADir).filePath(QLatin1String(AName));
  if (!AWidget.grab().save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  AWidget.hide();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  bool ok = true;

  TfmAbout about(nullptr, [](const QUrl&) {});
  ok &= Save(about, dir, "about.png");
  return ok ? 0 : 1;
}
