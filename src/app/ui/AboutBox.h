#pragma once

#include <QDialog>
#include <QLabel>
#include <QUrl>
#include <functional>

class QMouseEvent;

// A label that reacts to a click, for the web and mail addresses.
class TLinkLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
};

// The about box: program picture, name, version, notice line and two addresses
// that open in the desktop's default handler. Created once and reused; closing
// only hides it; Esc closes it as in any dialog.
class TfmAbout : public QDialog {
  Q_OBJECT
 public:
  // The texts of our own; no maker's.
  static constexpr const char* NoticeText = "\u00a9 The VemtaNiloLogger developers";
  static constexpr const char* WebText = "https://vemtanilo.example.org";
  static constexpr const char* MailText = "support@vemtanilo.example.org";

  using TOpenUrl = std::function<void(const QUrl&)>;

  // AOpenUrl opens the addresses; the default hands them to the desktop.
  explicit TfmAbout(QWidget* AParent = nullptr, TOpenUrl AOpenUrl = {});

  // A text with "@" is a mail address, anything else a web address.
  static QUrl LinkUrl(const QString& AText);

 private:
  void FormCreate();
  void Label5Click(const TLinkLabel* ASender);

  TOpenUrl fOpenUrl;
  QLabel* imgProgram;
  QLabel* Label1;
  QLabel* Label3;
  QLabel* lblVersionNum;
  QLabel* Label2;
  TLinkLabel* Label5;
  TLinkLabel* Label6;
};
