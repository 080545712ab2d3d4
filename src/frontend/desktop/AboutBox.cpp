/*
 * Builds the about box in code and opens its addresses on a click. The constructor makes the
 * labels and places most of them; Initialize then fills in the version and places its two labels
 * by font metrics. A LinkLabel turns a left click into Clicked, which leads to OnLinkClicked, then
 * LinkUrl, and last the open_url_ function given or defaulted in the constructor.
 */
#include "frontend/desktop/AboutBox.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPalette>

#include "frontend/desktop/UiResources.h"
#include "model/VersionInfo.h"

namespace {

constexpr int kWidth = 347;
constexpr int kHeight = 139;
constexpr int kTextRight = kWidth - 14;  // right edge of the right-aligned texts
constexpr int kTextLeft = 16 + 96 + 8;   // just right of the program picture
// With these numbers the texts run from 120 to 333, 213 pixels wide.
constexpr int kTextWidth = kTextRight - kTextLeft;

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text, const QFont& font) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  l->setFont(font);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return l;
}

}  // namespace

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // A release outside the label doesn't count, so a press can be called off by dragging away.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

AboutBox::AboutBox(QWidget* parent, OpenUrl open_url)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      open_url_(std::move(open_url)) {
  // Calling an empty std::function would throw, so an opener is set here and OnLinkClicked needs
  // no check.
  if (!open_url_) open_url_ = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  setObjectName(QStringLiteral("about_box"));
  setWindowTitle(QStringLiteral("About..."));
  setModal(true);
  setFixedSize(kWidth, kHeight);
  setFont(SansFont(11));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);

  img_program_ = new QLabel(this);
  img_program_->setObjectName(QStringLiteral("imgProgram"));
  img_program_->setGeometry(16, 22, 96, 96);
  img_program_->setPixmap(ProgramPicture());

  const QString title = QStringLiteral("VemtaNiloLogger");
  // The title may start 8 pixels further left, at 333 - 221 = 112, which is just where the picture
  // ends (16 + 96).
  const int title_width = kTextWidth + 8;
  title_label_ =
      NewLabel(this, "title_label", title, FitFont(SansFont(24, true), {title}, title_width));
  title_label_->setGeometry(kTextRight - title_width, 14, title_width, 30);

  // "version" and the number share a baseline; the number is right-aligned.
  version_caption_label_ =
      NewLabel(this, "version_caption", QStringLiteral("version"), SansFont(11));
  // A placeholder text; Initialize sets the real number and the place of both labels.
  version_label_ = NewLabel(this, "version_label", QStringLiteral("0.0.0"), SansFont(19));

  notice_label_ = NewLabel(this, "notice_label", QString::fromUtf8(kNoticeText), SansFont(11));
  notice_label_->setGeometry(kTextLeft, 76, kTextWidth, 16);

  QPalette grey = palette();
  grey.setColor(QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  web_link_ = new LinkLabel(QString::fromUtf8(kWebText), this);
  mail_link_ = new LinkLabel(QString::fromUtf8(kMailText), this);
  int top = 96;
  for (const auto& [link, name] :
       {std::pair{web_link_, "web_link"}, std::pair{mail_link_, "mail_link"}}) {
    LinkLabel* label = link;
    label->setObjectName(QLatin1String(name));
    label->setFont(SansFont(11));
    label->setPalette(grey);
    label->setCursor(Qt::PointingHandCursor);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setGeometry(kTextLeft, top, kTextWidth, 16);
    connect(label, &LinkLabel::Clicked, this, [this, label] { OnLinkClicked(label); });
    top += 17;
  }

  // Comes after both version labels exist with their fonts, since it measures them.
  Initialize();
}

void AboutBox::Initialize() {
  version_label_->setText(QString::fromStdString(GetVersionText(3)));
  const QFontMetrics num_metrics(version_label_->font());
  const QFontMetrics word_metrics(version_caption_label_->font());
  const int num_width = num_metrics.horizontalAdvance(version_label_->text()) + 2;
  const int num_top = 46;
  version_label_->setGeometry(kTextRight - num_width, num_top, num_width, num_metrics.height());
  // Both labels hang from one baseline: with ascents of 18 and 11 it lies at 46 + 18 = 64, and the
  // caption's top at 64 - 11 = 53.
  const int baseline = num_top + num_metrics.ascent();
  version_caption_label_->setGeometry(kTextLeft, baseline - word_metrics.ascent(),
                                      kTextRight - num_width - 5 - kTextLeft,
                                      word_metrics.height());
}

QUrl AboutBox::LinkUrl(const QString& text) {
  // The text shown is also the target, so it needs a scheme: mailto: is added for mail, and
  // fromUserInput supplies one for a web address without it.
  if (text.contains(QLatin1Char('@'))) return QUrl(QStringLiteral("mailto:") + text.trimmed());
  return QUrl::fromUserInput(text.trimmed());
}

void AboutBox::OnLinkClicked(const LinkLabel* sender) {
  if (sender == nullptr) return;
  // Whether a handler was found is of no concern here.
  open_url_(LinkUrl(sender->text()));
}
