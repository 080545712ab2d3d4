#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QStringList>

// The pictures of the windows and the tray, drawn by tools/pictures and compiled
// in as resources, and the fonts of the windows.

constexpr int kActionImageCount = 5;  // stopped, running, reading, error, reading in error
constexpr int kStatusImageCount = 3;  // stopped, running, error

// An index outside the list gives a null picture.
QPixmap ActionPicture(int index);
QIcon StatusIcon(int index);
QPixmap LogoPicture();
QPixmap ProgramPicture();
QIcon ProgramIcon();

// The desktop's sans-serif face at a size in pixels, so that the layout's pixel
// positions hold whatever the screen's dots per inch.
QFont SansFont(int pixel_size, bool bold = false);

// font, made smaller in whole pixels where needed so that each of texts fits
// width: the layout was made for a narrower face than most desktops use.
QFont FitFont(QFont font, const QStringList& texts, int width);
