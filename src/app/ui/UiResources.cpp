/*
 * Turns picture indexes and names into Qt pixmaps and icons, and builds the fonts the windows lay
 * out with. Each picture getter registers the compiled-in resources first, then loads by a path
 * under :/pictures/. The fonts are sized in pixels, and FitFont shrinks one until a text fits a
 * given width.
 */
#include "UiResources.h"

#include <QFontMetrics>
#include <QString>
#include <array>

// The resources live in this static library; without an explicit init the
// linker may drop them from the program.
static void InitPictures() {
  // Stays outside the namespace below, since Q_INIT_RESOURCE must be used at global scope; the
  // static makes it run once.
  static const bool done = [] {
    Q_INIT_RESOURCE(Pictures);
    return true;
  }();
  (void)done;
}

namespace {

const std::array<const char*, ActionImageCount> kActionFiles = {
    "action-stopped", "action-running", "action-reading", "action-error", "action-reading-error"};
const std::array<const char*, StatusImageCount> kStatusFiles = {"tray-stopped", "tray-running",
                                                                "tray-error"};

QString PicturePath(const char* AName) {
  return QStringLiteral(":/pictures/") + QLatin1String(AName) + QStringLiteral(".png");
}

}  // namespace

QPixmap ActionPicture(int AIndex) {
  InitPictures();
  if (AIndex < 0 || AIndex >= ActionImageCount) return {};
  return QPixmap(PicturePath(kActionFiles[static_cast<size_t>(AIndex)]));
}

QIcon StatusIcon(int AIndex) {
  InitPictures();
  if (AIndex < 0 || AIndex >= StatusImageCount) return {};
  // Loading by file name also picks up the @2x picture for HiDPI trays.
  return QIcon(PicturePath(kStatusFiles[static_cast<size_t>(AIndex)]));
}

QPixmap LogoPicture() {
  InitPictures();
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

QFont SansFont(int APixelSize, bool ABold) {
  QFont f(QStringLiteral("sans-serif"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(APixelSize);
  f.setBold(ABold);
  return f;
}

QFont FitFont(QFont AFont, const QString& AText, int AWidth) {
  // Shrinks by one pixel a step and stops at 6 even if the text is still too wide; a font sized in
  // points reports -1 and comes back unchanged.
  while (AFont.pixelSize() > 6 && QFontMetrics(AFont).horizontalAdvance(AText) > AWidth) {
    AFont.setPixelSize(AFont.pixelSize() - 1);
  }
  return AFont;
}
