#pragma once

#include <QDialog>
#include <QLabel>
#include <QUrl>
#include <functional>

class QMouseEvent;

// A label that reacts to a click, for the web and mail addresses.
class LinkLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 signals:
  void Clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// The about box: program picture, name, version, notice line and two addresses
// that open in the desktop's default handler. Created once and reused; closing
// only hides it; Esc closes it as in any dialog.
class AboutBox : public QDialog {
  Q_OBJECT
 public:
  // The texts of our own; no maker's.
  static constexpr const char* kNoticeText = "\u00a9 The VemtaNiloLogger developers";
  static constexpr const char* kWebText = "https://vemtanilo.example.org";
  static constexpr const char* kMailText = "support@vemtanilo.example.org";

  using OpenUrl = std::function<void(const QUrl&)>;

  // open_url opens the addresses; the default hands them to the desktop.
  explicit AboutBox(QWidget* parent = nullptr, OpenUrl open_url = {});

  // A text with "@" is a mail address, anything else a web address.
  static QUrl LinkUrl(const QString& text);

 private:
  void Initialize();
  void OnLinkClicked(const LinkLabel* sender);

  OpenUrl open_url_;
  QLabel* img_program_;
  QLabel* title_label_;
  QLabel* version_caption_label_;
  QLabel* version_label_;
  QLabel* notice_label_;
  LinkLabel* web_link_;
  LinkLabel* mail_link_;
};
