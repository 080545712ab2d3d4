/*
 * Builds a small fixed-size dialog with a picture, a title, a version line, a notice and two
 * clickable addresses. The constructor creates the labels and FormCreate then places the version
 * line, because its position depends on the measured text. A click travels from TLinkLabel's
 * clicked signal to Label5Click, which turns the label's text into a URL and hands it to the
 * stored opener function.
 */
#include "app/ui/AboutBox.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPalette>

#include "app/VersionInfo.h"
#include "app/ui/UiResources.h"

namespace {

constexpr int kWidth = 347;
constexpr int kHeight = 139;
constexpr int kTextRight = kWidth - 14;  // right edge of the right-aligned texts
// The picture ends at 16 + 96 = 112, so texts start at 120 and, with the right edge at 333, have
// 213 pixels.
constexpr int kTextLeft = 16 + 96 + 8;   // just right of the program picture
constexpr int kTextWidth = kTextRight - kTextLeft;

QLabel* NewLabel(QWidget* AParent, const char* AName, const QString& AText, const QFont& AFont) {
  auto* l = new QLabel(AText, AParent);
  l->setObjectName(QLatin1String(AName));
  l->setFont(AFont);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return l;
}

}  // namespace

// Requires the left button to be released inside the label, so a user can press, drag off and let
// go without opening the address.
void TLinkLabel::mouseReleaseEvent(QMouseEvent* AEvent) {
  QLabel::mouseReleaseEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint())) {
    emit clicked();
  }
}

TfmAbout::TfmAbout(QWidget* AParent, TOpenUrl AOpenUrl)
    : QDialog(AParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      fOpenUrl(std::move(AOpenUrl)) {
  // An empty std::function would throw when called, so the default must be in place before a click
  // can reach Label5Click.
  if (!fOpenUrl) fOpenUrl = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  setObjectName(QStringLiteral("fmAbout"));
  setWindowTitle(QStringLiteral("About..."));
  setModal(true);
  setFixedSize(kWidth, kHeight);
  setFont(SansFont(11));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);

  imgProgram = new QLabel(this);
  imgProgram->setObjectName(QStringLiteral("imgProgram"));
  imgProgram->setGeometry(16, 22, 96, 96);
  imgProgram->setPixmap(ProgramPicture());

  const QString title = QStringLiteral("VemtaNiloLogger");
  // The title may be 8 pixels wider than the other texts: 221 pixels, which puts its left edge at
  // 112, exactly where the picture ends.
  const int titleWidth = kTextWidth + 8;
  Label1 = NewLabel(this, "Label1", title, FitFont(SansFont(24, true), {title}, titleWidth));
  Label1->setGeometry(kTextRight - titleWidth, 14, titleWidth, 30);

  // "version" and the number share a baseline; the number is right-aligned.
  Label3 = NewLabel(this, "Label3", QStringLiteral("version"), SansFont(11));
  lblVersionNum = NewLabel(this, "lblVersionNum", QStringLiteral("0.0.0"), SansFont(19));

  Label2 = NewLabel(this, "Label2", QString::fromUtf8(NoticeText), SansFont(11));
  Label2->setGeometry(kTextLeft, 76, kTextWidth, 16);

  QPalette grey = palette();
  grey.setColor(QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  Label5 = new TLinkLabel(QString::fromUtf8(WebText), this);
  Label6 = new TLinkLabel(QString::fromUtf8(MailText), this);
  int top = 96;
  // Both addresses share one handler; the captured label tells it which text to open. The rows
  // start at 96 and 113.
  for (auto [label, name] : {std::pair{Label5, "Label5"}, std::pair{Label6, "Label6"}}) {
    label->setObjectName(QLatin1String(name));
    label->setFont(SansFont(11));
    label->setPalette(grey);
    label->setCursor(Qt::PointingHandCursor);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setGeometry(kTextLeft, top, kTextWidth, 16);
    connect(label, &TLinkLabel::clicked, this, [this, label] { Label5Click(label); });
    top += 17;
  }

  FormCreate();
}

// Measures the number only after its real text is set, since the width decides how much room is
// left for the word before it.
void TfmAbout::FormCreate() {
  lblVersionNum->setText(QString::fromStdString(GetVersionText(3)));
  const QFontMetrics numMetrics(lblVersionNum->font());
  const QFontMetrics wordMetrics(Label3->font());
  const int numWidth = numMetrics.horizontalAdvance(lblVersionNum->text()) + 2;
  const int numTop = 46;
  lblVersionNum->setGeometry(kTextRight - numWidth, numTop, numWidth, numMetrics.height());
  const int baseline = numTop + numMetrics.ascent();
  // Subtracting the word's smaller ascent from the common baseline lowers its top, so the two font
  // sizes line up at the foot of the letters. A 5 pixel gap stays before the number.
  Label3->setGeometry(kTextLeft, baseline - wordMetrics.ascent(),
                      kTextRight - numWidth - 5 - kTextLeft, wordMetrics.height());
}

QUrl TfmAbout::LinkUrl(const QString& AText) {
  if (AText.contains(QLatin1Char('@'))) return QUrl(QStringLiteral("mailto:") + AText.trimmed());
  return QUrl::fromUserInput(AText.trimmed());
}

void TfmAbout::Label5Click(const TLinkLabel* ASender) {
  if (ASender == nullptr) return;
  // Whether a handler was found is of no concern here.
  fOpenUrl(LinkUrl(ASender->text()));
}
