/*
 * Checks the About box on real widgets: each test builds its own box, finds the labels by object
 * name through Child and compares text, geometry or visibility. Key presses and clicks are sent
 * straight to the widgets as events. Opening an address goes through a callback handed to the
 * constructor, which lets the click test collect the URLs.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <vector>

#include "model/VersionInfo.h"
#include "frontend/desktop/AboutBox.h"
#include "tests/frontend/desktop/QtTestApp.h"

namespace {

// Searches all descendants by object name and type; findChild gives null when either differs, and
// callers use the result unchecked, so the names here must match those set in the box.
template <class T>
T* Child(QWidget& parent, const char* name) {
  return parent.findChild<T*>(QLatin1String(name));
}

TEST(AboutDialog, ShowsCaptionVersionAndFixedClientArea) {
  AboutBox box;
  EXPECT_EQ(box.windowTitle(), "About...");
  EXPECT_EQ(box.size(), QSize(347, 139));
  EXPECT_EQ(box.minimumSize(), box.maximumSize());
  EXPECT_EQ(Child<QLabel>(box, "title_label")->text(), "VemtaNiloLogger");
  EXPECT_EQ(Child<QLabel>(box, "version_caption")->text(), "version");
  EXPECT_EQ(Child<QLabel>(box, "version_label")->text().toStdString(), GetVersionText(3));
  // The literal pins the version too, so a new version number has to be entered here.
  EXPECT_EQ(Child<QLabel>(box, "version_label")->text(), "1.2.4");
  EXPECT_FALSE(Child<QLabel>(box, "imgProgram")->pixmap().isNull());
}

// Every text must fit its label and stay inside the box: with the desktop's
// sans-serif the texts run wider than with the original face.
TEST(AboutDialog, TextsFitTheirLabelsAndTheBox) {
  AboutBox box;
  const auto labels = box.findChildren<QLabel*>();
  ASSERT_FALSE(labels.isEmpty());
  const QRect inside(QPoint(0, 0), box.size());
  const QRect picture = Child<QLabel>(box, "imgProgram")->geometry();
  for (const QLabel* l : labels) {
    SCOPED_TRACE(l->objectName().toStdString());
    EXPECT_TRUE(inside.contains(l->geometry())) << "outside the client area";
    // Skips labels without text, which also keeps the picture's label from being tested for
    // overlap with itself.
    if (l->text().isEmpty()) continue;
    const QFontMetrics fm(l->font());
    EXPECT_LE(fm.horizontalAdvance(l->text()), l->width()) << "text cut off";
    // One pixel of excess height is tolerated: a font 14 high passes in a label 13 high.
    EXPECT_LE(fm.height(), l->height() + 1) << "text cut off";
    EXPECT_FALSE(l->geometry().intersects(picture)) << "text over the picture";
  }
}

TEST(AboutDialog, EscClosesTheShownBox) {
  AboutBox box;
  box.show();
  ASSERT_TRUE(box.isVisible());
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // sendEvent delivers before it returns, so the result can be checked without running an event
  // loop.
  QApplication::sendEvent(&box, &esc);
  EXPECT_FALSE(box.isVisible());
}

TEST(AboutDialog, LinkUrlTellsMailFromWeb) {
  struct Case {
    const char* text;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"support@vemtanilo.example.org", "mailto:support@vemtanilo.example.org"},
      {"https://vemtanilo.example.org", "https://vemtanilo.example.org"},
      // Like the shell's open verb, a bare host name is taken as a web address.
      {"www.vemtanilo.example.org", "http://www.vemtanilo.example.org"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AboutBox::LinkUrl(QString::fromUtf8(c.text)).toString().toStdString(), c.url)
        << c.text;
  }
}

TEST(AboutDialog, ClickOnAnAddressOpensIt) {
  std::vector<QUrl> opened;
  AboutBox box(nullptr, [&](const QUrl& u) { opened.push_back(u); });
  box.show();
  for (const char* name : {"web_link", "mail_link"}) {
    QLabel* l = Child<QLabel>(box, name);
    EXPECT_EQ(l->cursor().shape(), Qt::PointingHandCursor) << name;
    // Near the right edge, at x = 97 for a label 100 wide, so the click must work away from the
    // start of the text too.
    const QPointF at(l->width() - 3, l->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, l->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, l->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(l, &press);
    QApplication::sendEvent(l, &release);
  }
  // Must hold before the indexing below; the order is that of the loop, web first.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].toString(), AboutBox::kWebText);
  EXPECT_EQ(opened[1].toString(), QStringLiteral("mailto:") + AboutBox::kMailText);
}

}  // namespace
