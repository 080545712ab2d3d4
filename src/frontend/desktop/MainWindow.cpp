#include "frontend/desktop/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>
#include <exception>
#include <iostream>

#include "app/InstanceGuard.h"
#include "frontend/desktop/StatusTexts.h"
#include "frontend/desktop/UiResources.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"

namespace {

constexpr int kTopBand = 28;
constexpr int kBottomBand = 41;
constexpr int kCaptionLeft = 200;
constexpr int kValueLeft = 272;
constexpr int kLabelHeight = 16;

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

QWidget* NewPanel(QWidget* parent, const char* name, const QRect& geometry, const QColor* color) {
  auto* w = new QWidget(parent);
  w->setObjectName(QLatin1String(name));
  w->setGeometry(geometry);
  if (color != nullptr) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, *color);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
  }
  return w;
}

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  l->setGeometry(geometry);
  return l;
}

// The state picture of the window: one of ActionPicture's five.
int ActionPictureOf(RunState state) {
  switch (state) {
    case RunState::kStopped:
      return 0;
    case RunState::kRunning:
      return 1;
    case RunState::kReading:
      return 2;
    case RunState::kError:
      return 3;
    case RunState::kReadingInError:
      return 4;
  }
  return 0;
}

// The tray has no reading pictures: a read does not make it flicker.
int StatusIconOf(RunState state) {
  switch (state) {
    case RunState::kStopped:
      return 0;
    case RunState::kRunning:
    case RunState::kReading:
      return 1;
    case RunState::kError:
    case RunState::kReadingInError:
      return 2;
  }
  return 0;
}

}  // namespace

MainWindow::MainWindow(FormatSettings settings, EventLoop& loop, AboutBox::OpenUrl open_url)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      settings_(std::move(settings)),
      loop_(loop),
      open_url_(std::move(open_url)) {
  if (!open_url_) open_url_ = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  setObjectName(QStringLiteral("main_window"));
  setWindowTitle(QStringLiteral("VemtaNiloLogger"));
  setWindowIcon(ProgramIcon());
  setFixedSize(kClientWidth, kClientHeight);
  setFont(SansFont(11));
  // The window is a dialog only for its default button; it is not modal.
  setModal(false);

  for (int i = 0; i < kActionImageCount; ++i)
    action_pictures_[static_cast<size_t>(i)] = ActionPicture(i);
  for (int i = 0; i < kStatusImageCount; ++i) tray_icons_[static_cast<size_t>(i)] = StatusIcon(i);

  // On while a logger is connected: the loop's events are the logger's.
  loop_events_ = new QSocketNotifier(loop_.Handle(), QSocketNotifier::Read, this);
  loop_events_->setEnabled(false);
  connect(loop_events_, &QSocketNotifier::activated, this, &MainWindow::DispatchEvents);

  BuildActions();
  BuildLayout();
  BuildTray();
  about_box_ = new AboutBox(this, open_url_);
  SetActionImage(0);
  SetTrayImage(0);
  UpdateActions();
}

MainWindow::~MainWindow() {
  // No handler may reach the logger while the window goes.
  logger_ = nullptr;
  loop_.Unwatch(show_request_handle_);
  if (tray_icon_ != nullptr) tray_icon_->hide();
}

template <class F>
void MainWindow::Handle(F handler) {
  if (logger_ != nullptr) {
    try {
      handler(*logger_);
    } catch (const ConfigurationRefusedError&) {
      throw;  // the program does not start on it (RunDesktop's caller)
    } catch (const std::exception& e) {
      logger_->HandleError(e.what());
    } catch (...) {
      logger_->HandleError("Unknown error");
    }
  }
  UpdateActions();
}

void MainWindow::SetLogger(Logger* logger) {
  logger_ = logger;
  loop_events_->setEnabled(logger_ != nullptr && !loop_.Quitting());
  UpdateActions();
}

void MainWindow::Initialize() {
  Handle([](Logger& m) { m.Initialize(); });
}

void MainWindow::DispatchEvents() {
  Handle([this](Logger&) { loop_.Dispatch(); });
}

void MainWindow::Exit() {
  if (logger_ == nullptr) {
    Terminate();
    return;
  }
  Handle([](Logger& m) { m.Exit(); });
}

void MainWindow::BuildActions() {
  auto action = [this](const char* name, const char* text) {
    auto* a = new QAction(QString::fromUtf8(text), this);
    a->setObjectName(QLatin1String(name));
    return a;
  };
  open_action_ = action("open_action", "Open NiloLogger");
  exit_action_ = action("exit_action", "Exit");
  status_page_action_ = action("status_page_action", "Open status page");
  start_action_ = action("start_action", "Start");
  stop_action_ = action("stop_action", "Stop");
  close_action_ = action("close_action", "Close");
  open_data_action_ = action("open_data_action", "Open csv file");
  about_action_ = action("about_action", "About");

  connect(open_action_, &QAction::triggered, this, [this] { ShowWindow(); });
  connect(exit_action_, &QAction::triggered, this, &MainWindow::Exit);
  connect(status_page_action_, &QAction::triggered, this, [this] {
    if (logger_ == nullptr) return;
    const std::string url = logger_->Status().status_page_url;
    if (!url.empty()) open_url_(QUrl(Text(url)));
  });
  connect(start_action_, &QAction::triggered, this,
          [this] { Handle([](Logger& m) { m.Start(); }); });
  connect(stop_action_, &QAction::triggered, this, [this] { Handle([](Logger& m) { m.Stop(); }); });
  connect(close_action_, &QAction::triggered, this, [this] { hide(); });
  connect(open_data_action_, &QAction::triggered, this, [this] {
    if (logger_ == nullptr) return;
    // Whether a program is associated with the file is the desktop's business.
    open_url_(QUrl::fromLocalFile(Text(logger_->DataFile())));
  });
  connect(about_action_, &QAction::triggered, this, [this] { about_box_->exec(); });
}

QPushButton* MainWindow::NewButton(QWidget* parent, const char* name, QAction* action, int left) {
  auto* b = new QPushButton(action->text(), parent);
  b->setObjectName(QLatin1String(name));
  b->setGeometry(left, 8, 75, 25);
  // A button follows its action, as in an action list.
  connect(b, &QPushButton::clicked, action, &QAction::trigger);
  connect(action, &QAction::changed, b, [b, action] {
    b->setText(action->text());
    b->setEnabled(action->isEnabled());
  });
  return b;
}

void MainWindow::BuildLayout() {
  const QColor white(Qt::white);
  const QColor grey(0xa0, 0xa0, 0xa0);
  QWidget* logo_panel = NewPanel(this, "logo_panel", QRect(0, 0, kClientWidth, kTopBand), &white);
  logo_ = new QLabel(logo_panel);
  logo_->setObjectName(QStringLiteral("logo"));
  logo_->setGeometry(kClientWidth - 111 - 4, 1, 111, 26);
  logo_->setPixmap(LogoPicture());
  NewPanel(this, "logo_rule", QRect(0, kTopBand, kClientWidth, 1), &grey);

  action_picture_ = NewLabel(this, "action_picture", QString(), QRect(24, 48, 64, 64));
  status_label_ = NewLabel(this, "status_label", QStringLiteral("stopped"), QRect(17, 122, 79, 24));
  status_label_->setAlignment(Qt::AlignCenter);
  // Sized for the wider of its two texts so the face does not jump.
  status_label_->setFont(FitFont(SansFont(21),
                                 {QStringLiteral("running"), QStringLiteral("stopped")},
                                 status_label_->width()));

  struct StatusRow {
    const char* caption_name;
    const char* caption;
    const char* value_name;
    QLabel** value;
  };
  const StatusRow rows[] = {
      {"uptime_caption", "Run time:", "uptime_label", &uptime_label_},
      {"variables_caption", "Variables:", "variables_label", &variables_label_},
      {"read_cycles_caption", "Read cycles:", "read_cycles_label", &read_cycles_label_},
      {"read_errors_caption", "Read errors:", "read_errors_label", &read_errors_label_},
      {"last_read_at_caption", "Last read at:", "last_read_at_label", &last_read_at_label_},
      {"last_error_at_caption", "Last error at:", "last_error_at_label", &last_error_at_label_},
  };
  // One face for the caption column, small enough for its longest caption to
  // leave a gap before the values.
  QStringList captions;
  for (const StatusRow& r : rows) captions << QString::fromUtf8(r.caption);
  const QFont caption_font = FitFont(font(), captions, kValueLeft - kCaptionLeft - 4);
  int top = 40;
  for (const StatusRow& r : rows) {
    QLabel* caption = NewLabel(this, r.caption_name, QString::fromUtf8(r.caption),
                               QRect(kCaptionLeft, top, kValueLeft - kCaptionLeft, kLabelHeight));
    caption->setFont(caption_font);
    *r.value = NewLabel(this, r.value_name, QString::fromUtf8(kNoValueText),
                        QRect(kValueLeft, top, kClientWidth - kValueLeft - 4, kLabelHeight));
    top += 20;
  }

  QWidget* button_panel =
      NewPanel(this, "button_panel",
               QRect(0, kClientHeight - kBottomBand, kClientWidth, kBottomBand), nullptr);
  // The data file button's captions are the longest; all buttons share a face.
  button_panel->setFont(FitFont(font(),
                                {QStringLiteral("Open csv file"), QStringLiteral("Open txt file")},
                                ButtonTextWidth()));
  NewButton(button_panel, "start_button", start_action_, 6);
  NewButton(button_panel, "stop_button", stop_action_, 84);
  open_data_button_ = NewButton(button_panel, "open_data_button", open_data_action_, 161);
  NewButton(button_panel, "about_button", about_action_, 238);
  close_button_ = NewButton(button_panel, "close_button", close_action_, 316);
  close_button_->setDefault(true);
}

int MainWindow::ButtonTextWidth() const {
  QPushButton probe;
  probe.setGeometry(0, 0, 75, 25);
  QStyleOptionButton option;
  option.initFrom(&probe);
  option.rect = probe.rect();
  return probe.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &probe).width() - 2;
}

void MainWindow::BuildTray() {
  tray_menu_ = new QMenu(this);
  tray_menu_->setObjectName(QStringLiteral("tray_menu"));
  tray_menu_->addAction(open_action_);
  tray_menu_->addAction(status_page_action_);
  tray_menu_->addAction(exit_action_);
  // Without a web server ([Web] Listen= empty, or its port taken) there is no page.
  connect(tray_menu_, &QMenu::aboutToShow, this, [this] {
    status_page_action_->setEnabled(logger_ != nullptr &&
                                    !logger_->Status().status_page_url.empty());
  });
  tray_menu_->setDefaultAction(open_action_);
  // Menus of the desktop's tray (not drawn by Qt) learn the default item only
  // from its font.
  QFont bold = open_action_->font();
  bold.setBold(true);
  open_action_->setFont(bold);

  tray_icon_ = new QSystemTrayIcon(this);
  tray_icon_->setObjectName(QStringLiteral("tray_icon"));
  tray_icon_->setContextMenu(tray_menu_);
  tray_icon_->setIcon(tray_icons_[0]);
  // A click on the icon itself opens the window, as most tray programs do.
  connect(tray_icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              ShowWindow();
            }
          });
  // Without a tray on this desktop the icon stays away; a second start of the
  // program is then the way back to a closed window.
  tray_icon_->show();
}

void MainWindow::WatchShowRequests(InstanceGuard& guard) {
  loop_.Unwatch(show_request_handle_);
  guard_ = &guard;
  show_request_handle_ = guard.ShowRequestHandle();
  loop_.Watch(show_request_handle_, [this] {
    if (guard_ == nullptr || !guard_->TakeShowRequest()) return;
    ShowWindow();
    // The one trace a later start leaves in this copy; it also lets a script see it.
    std::cout << "window shown at the request of a later start" << std::endl;
  });
}

void MainWindow::SetCaption(const std::string& caption) {
  setWindowTitle(Text(caption));
  UpdateTrayToolTip();
}

void MainWindow::ShowStatus(const LoggerStatus& values) {
  SetValueText(uptime_label_,
               values.running ? Text(RunTimeText(values.logging_started_at, values.now, settings_))
                              : QString::fromUtf8(kNoValueText));
  SetValueText(variables_label_, QString::number(values.variables));
  SetValueText(read_cycles_label_, QString::number(values.read_cycles));
  SetValueText(read_errors_label_, QString::number(values.read_errors));
  SetValueText(last_read_at_label_, Text(DateTimeText(values.last_read_at, settings_)));
  SetValueText(last_error_at_label_, Text(DateTimeText(values.last_error_at, settings_)));
  UpdateTrayToolTip();
}

void MainWindow::SetValueText(QLabel* label, const QString& text) {
  if (label->text() == text) return;
  // Long regional date formats (12-hour clocks) are narrowed, not cut.
  label->setFont(FitFont(font(), {text}, label->width()));
  label->setText(text);
}

void MainWindow::SetRunState(RunState state) {
  SetActionImage(ActionPictureOf(state));
}

void MainWindow::SetTrayState(RunState state) {
  SetTrayImage(StatusIconOf(state));
}

void MainWindow::SetActionImage(int index) {
  if (index < 0 || index >= kActionImageCount) return;
  action_image_ = index;
  action_picture_->setPixmap(action_pictures_[static_cast<size_t>(index)]);
}

void MainWindow::SetTrayImage(int index) {
  if (index < 0 || index >= kStatusImageCount) return;
  tray_image_ = index;
  tray_icon_->setIcon(tray_icons_[static_cast<size_t>(index)]);
  UpdateTrayToolTip();
}

void MainWindow::SetStatusText(const std::string& text) {
  status_label_->setText(Text(text));
}

void MainWindow::SetDataFileCaption(const std::string& caption) {
  open_data_action_->setText(Text(caption));
}

void MainWindow::ShowWindow() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::Terminate() {
  terminate_requested_ = true;
  // The handler now running is the loop's last; what it leaves ready stays.
  loop_.Quit();
  loop_events_->setEnabled(false);
  // exit, not quit: quit may be refused by a window that will not close, and
  // this one never closes.
  // Without a running loop there is nothing to end (RunDesktop then does not
  // start one); exit would also refuse every loop started later.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

void MainWindow::UpdateActions() {
  open_data_action_->setEnabled(logger_ == nullptr || !logger_->Running());
}

void MainWindow::UpdateTrayToolTip() {
  if (tray_icon_ == nullptr) return;
  LoggerStatus status;
  if (logger_ != nullptr) status = logger_->Status();
  const QString tip = Text(TrayToolTipText(windowTitle().toStdString(), status.running,
                                           status.in_error, status.controllers));
  if (tip != tray_tool_tip_) {
    tray_tool_tip_ = tip;
    tray_icon_->setToolTip(tip);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // A dialog would hide itself on Esc; this window does nothing special.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
