#include "frontend/desktop/UiResources.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QString>
#include <algorithm>
#include <array>

// The resources live in this static library; without an explicit init the
// linker may drop them from the program.
static void InitPictures() {
  static const bool kDone = [] {
    Q_INIT_RESOURCE(Pictures);
    return true;
  }();
  (void)kDone;
}

namespace {

const std::array<const char*, kActionImageCount> kActionFiles = {
    "action-stopped", "action-running", "action-reading", "action-error", "action-reading-error"};
const std::array<const char*, kStatusImageCount> kStatusFiles = {"tray-stopped", "tray-running",
                                                                 "tray-error"};

QString PicturePath(const char* name) {
  return QStringLiteral(":/pictures/") + QLatin1String(name) + QStringLiteral(".png");
}

}  // namespace

QPixmap ActionPicture(int index) {
  InitPictures();
  if (index < 0 || index >= kActionImageCount) return {};
  return QPixmap(PicturePath(kActionFiles[static_cast<size_t>(index)]));
}

QIcon StatusIcon(int index) {
  InitPictures();
  if (index < 0 || index >= kStatusImageCount) return {};
  // Both as plain sizes (an @2x name would make the larger one a 16 pixel picture
  // for HiDPI only): trays that ask for 22 or 24 pixels then get it scaled down
  // instead of the small one.
  const QString name = QLatin1String(kStatusFiles[static_cast<size_t>(index)]);
  QIcon icon;
  icon.addFile(QStringLiteral(":/pictures/") + name + QStringLiteral(".png"), QSize(16, 16));
  icon.addFile(QStringLiteral(":/pictures/") + name + QStringLiteral("-32.png"), QSize(32, 32));
  return icon;
}

QPixmap LogoPicture() {
  InitPictures();
  if (qApp != nullptr && qApp->devicePixelRatio() > 1.0) {
    QPixmap sharp(PicturePath("logo@2x"));
    sharp.setDevicePixelRatio(2.0);
    return sharp;
  }
  return QPixmap(PicturePath("logo"));
}

QPixmap ProgramPicture() {
  InitPictures();
  return QPixmap(PicturePath("program"));
}

QIcon ProgramIcon() {
  InitPictures();
  QIcon icon;
  for (const char* name : {"program-32", "program-48", "program", "program-256"}) {
    icon.addFile(PicturePath(name));
  }
  return icon;
}

QFont SansFont(int pixel_size, bool bold) {
  QFont f(QStringLiteral("sans-serif"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixel_size);
  f.setBold(bold);
  return f;
}

QFont FitFont(QFont font, const QStringList& texts, int width) {
  auto widest = [&] {
    int w = 0;
    for (const QString& t : texts) w = std::max(w, QFontMetrics(font).horizontalAdvance(t));
    return w;
  };
  while (font.pixelSize() > 6 && widest() > width) font.setPixelSize(font.pixelSize() - 1);
  return font;
}
