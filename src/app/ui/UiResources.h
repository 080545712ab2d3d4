#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QStringList>

// The pictures of the windows and the tray, drawn by tools/pictures and compiled
// in as resources, and the fonts of the windows.

constexpr int ActionImageCount = 5;  // stopped, running, reading, error, reading in error
constexpr int StatusImageCount = 3;  // stopped, running, error

// An index outside the list gives a null picture.
QPixmap ActionPicture(int AIndex);
QIcon StatusIcon(int AIndex);
QPixmap LogoPicture();
QPixmap ProgramPicture();
QIcon ProgramIcon();

// The desktop's sans-serif face at a size in pixels, so that the layout's pixel
// positions hold whatever the screen's dots per inch.
QFont SansFont(int APixelSize, bool ABold = false);

// AFont, made smaller in whole pixels where needed so that each of ATexts fits
// AWidth: the layout was made for a narrower face than most desktops use.
QFont FitFont(QFont AFont, const QStringList& ATexts, int AWidth);
