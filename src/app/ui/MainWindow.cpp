/*
 * Builds the logger's main window and its tray icon, and carries events between them and the
 * logger object. Timer ticks, the start, stop and exit actions and arriving results go to the
 * logger through Handle, which also deals with exceptions. In the other direction, setters such as
 * ShowStatus and SetTrayImage put the logger's state on the labels, the actions and the tray. The
 * link is the fLogger pointer: SetLogger attaches or detaches it and starts or stops the timers,
 * and code that uses it must cope with null. Closing only hides the window; the program ends
 * through Exit and Terminate.
 */
#include "app/ui/MainWindow.h"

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
#include <QTimer>
#include <QUrl>
#include <exception>
#include <iostream>

#include "app/InstanceGuard.h"
#include "app/Logger.h"
#include "app/ui/StatusTexts.h"
#include "app/ui/UiResources.h"

namespace {

constexpr int kTopBand = 28;
constexpr int kBottomBand = 41;
// The caption column runs from 200 to 272, so a caption has 72 pixels before the value column
// starts.
constexpr int kCaptionLeft = 200;
constexpr int kValueLeft = 272;
constexpr int kLabelHeight = 16;

QString Text(const std::string& AText) {
  return QString::fromStdString(AText);
}

// A null AColor keeps the inherited background. With a colour, auto fill must be switched on as
// well, because a plain child widget does not paint its palette's window colour by itself.
QWidget* NewPanel(QWidget* AParent, const char* AName, const QRect& AGeometry,
                  const QColor* AColor) {
  auto* w = new QWidget(AParent);
  w->setObjectName(QLatin1String(AName));
  w->setGeometry(AGeometry);
  if (AColor != nullptr) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, *AColor);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
  }
  return w;
}

QLabel* NewLabel(QWidget* AParent, const char* AName, const QString& AText,
                 const QRect& AGeometry) {
  auto* l = new QLabel(AText, AParent);
  l->setObjectName(QLatin1String(AName));
  l->setGeometry(AGeometry);
  return l;
}

}  // namespace

TMainWindow::TMainWindow(FormatSettings ASettings, TfmAbout::TOpenUrl AOpenUrl)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      fSettings(std::move(ASettings)),
      fOpenUrl(std::move(AOpenUrl)) {
  if (!fOpenUrl) fOpenUrl = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  setObjectName(QStringLiteral("fmMain"));
  setWindowTitle(QStringLiteral("VemtaNiloLogger"));
  setWindowIcon(ProgramIcon());
  setFixedSize(ClientWidth, ClientHeight);
  setFont(SansFont(11));
  // The window is a dialog only for its default button; it is not modal.
  setModal(false);

  // The pictures are loaded once, before BuildTray takes ilStatus[0]; later changes of state only
  // pick another index.
  for (int i = 0; i < ActionImageCount; ++i) ilAction[static_cast<size_t>(i)] = ActionPicture(i);
  for (int i = 0; i < StatusImageCount; ++i) ilStatus[static_cast<size_t>(i)] = StatusIcon(i);

  timRead = new QTimer(this);
  timRead->setObjectName(QStringLiteral("timRead"));
  timRead->setInterval(TfmMain::ReadInterval);
  timReload = new QTimer(this);
  timReload->setObjectName(QStringLiteral("timReload"));
  timReload->setInterval(TfmMain::ReloadInterval);
  timShowRead = new QTimer(this);
  timShowRead->setObjectName(QStringLiteral("timShowRead"));
  timShowRead->setInterval(TfmMain::ShowReadInterval);
  timShowRead->setSingleShot(true);
  connect(timRead, &QTimer::timeout, this, &TMainWindow::timReadTimer);
  connect(timReload, &QTimer::timeout, this, &TMainWindow::timReloadTimer);
  connect(timShowRead, &QTimer::timeout, this, &TMainWindow::timShowReadTimer);
  // Has no interval of its own: StartDeadlineTimer supplies one at each start.
  timDeadline = new QTimer(this);
  timDeadline->setObjectName(QStringLiteral("timDeadline"));
  timDeadline->setSingleShot(true);
  connect(timDeadline, &QTimer::timeout, this,
          [this] { Handle([](TfmMain& m) { m.timDeadlineTimer(); }); });

  // The order matters: the buttons and the tray menu take the actions made first, and
  // SetActionImage and SetTrayImage write to the label and the icon that the layout and tray steps
  // create.
  BuildActions();
  BuildLayout();
  BuildTray();
  fmAbout = new TfmAbout(this, fOpenUrl);
  SetActionImage(0);
  SetTrayImage(0);
  ActionList1Update();
}

TMainWindow::~TMainWindow() {
  // No handler may reach the logger while the window goes.
  fLogger = nullptr;
  // Takes the icon off the tray at once instead of leaving it until the child objects are
  // destroyed.
  if (TrayIcon1 != nullptr) TrayIcon1->hide();
}

// Runs one logger call and reports a failure to the logger itself, so an ordinary exception does
// not escape into Qt's event loop. Without a logger the call is dropped. The actions are refreshed
// afterwards in either case, because the call may have started or stopped the logger.
template <class F>
void TMainWindow::Handle(F AHandler) {
  if (fLogger != nullptr) {
    try {
      AHandler(*fLogger);
    } catch (const ConfigurationRefusedError&) {
      // Needs its own clause ahead of the others, which would otherwise swallow it. The refresh at
      // the end is skipped on this path.
      throw;  // the program does not start on it (RunDesktop's caller)
    } catch (const std::exception& e) {
      fLogger->ApplicationEvents1Exception(e.what());
    } catch (...) {
      fLogger->ApplicationEvents1Exception("Unknown error");
    }
  }
  ActionList1Update();
}

// Attaches a logger, or detaches it when ALogger is null. The logger is not owned here and must
// stay alive until it is detached or this window is destroyed. FormCreate is not called from here,
// so the caller runs it separately.
void TMainWindow::SetLogger(TfmMain* ALogger) {
  fLogger = ALogger;
  // The old notifier watches the previous logger's handle, so it goes before a new one is made.
  // Deleting null does nothing.
  delete fResults;
  fResults = nullptr;
  if (fLogger != nullptr) {
    // Only the two repeating timers start here; timShowRead and timDeadline wait for their own
    // start methods.
    timRead->start();
    timReload->start();
    // A negative handle cannot be watched, so no notifier is made and ResultsArrived is not
    // triggered from here.
    if (fLogger->ResultHandle() >= 0) {
      fResults = new QSocketNotifier(fLogger->ResultHandle(), QSocketNotifier::Read, this);
      connect(fResults, &QSocketNotifier::activated, this,
              [this] { Handle([](TfmMain& m) { m.ResultsArrived(); }); });
    }
  } else {
    // All four timers are stopped, including the single-shot ones that may still be pending.
    timRead->stop();
    timReload->stop();
    timShowRead->stop();
    timDeadline->stop();
  }
  ActionList1Update();
}

// Needs a logger attached through SetLogger; without one it only refreshes the actions. A refused
// configuration leaves this method as an exception.
void TMainWindow::FormCreate() {
  Handle([](TfmMain& m) { m.FormCreate(); });
}

void TMainWindow::timReadTimer() {
  Handle([](TfmMain& m) { m.timReadTimer(); });
}

void TMainWindow::timReloadTimer() {
  Handle([](TfmMain& m) { m.timReloadTimer(); });
}

void TMainWindow::timShowReadTimer() {
  Handle([](TfmMain& m) { m.timShowReadTimer(); });
}

// With a logger attached, the request goes to it rather than ending the event loop directly.
// Without one, Terminate is called at once.
void TMainWindow::Exit() {
  if (fLogger == nullptr) {
    Terminate();
    return;
  }
  Handle([](TfmMain& m) { m.acExitExecute(); });
}

// Creates the actions that the buttons and the tray menu share, so a caption or enabled state set
// on an action reaches each place that shows it.
void TMainWindow::BuildActions() {
  auto action = [this](const char* AName, const char* AText) {
    auto* a = new QAction(QString::fromUtf8(AText), this);
    a->setObjectName(QLatin1String(AName));
    return a;
  };
  acOpen = action("acOpen", "Open NiloLogger");
  acExit = action("acExit", "Exit");
  acStart = action("acStart", "Start");
  acStop = action("acStop", "Stop");
  acClose = action("acClose", "Close");
  acOpenData = action("acOpenData", "Open csv file");
  acAbout = action("acAbout", "About");

  connect(acOpen, &QAction::triggered, this, [this] { ShowWindow(); });
  connect(acExit, &QAction::triggered, this, &TMainWindow::Exit);
  connect(acStart, &QAction::triggered, this,
          [this] { Handle([](TfmMain& m) { m.acStartExecute(); }); });
  connect(acStop, &QAction::triggered, this,
          [this] { Handle([](TfmMain& m) { m.acStopExecute(); }); });
  connect(acClose, &QAction::triggered, this, [this] { hide(); });
  connect(acOpenData, &QAction::triggered, this, [this] {
    // The path is asked for at the time of the click, so it is the logger's current data file that
    // opens.
    if (fLogger == nullptr) return;
    // Whether a program is associated with the file is the desktop's business.
    fOpenUrl(QUrl::fromLocalFile(Text(fLogger->DataFile())));
  });
  connect(acAbout, &QAction::triggered, this, [this] { fmAbout->exec(); });
}

// Only the caption is copied when the button is made; later captions and the enabled state arrive
// through the changed signal. An action disabled before its button exists would therefore leave
// that button enabled until the next change.
QPushButton* TMainWindow::NewButton(QWidget* AParent, const char* AName, QAction* AAction,
                                    int ALeft) {
  auto* b = new QPushButton(AAction->text(), AParent);
  b->setObjectName(QLatin1String(AName));
  b->setGeometry(ALeft, 8, 75, 25);
  // A button follows its action, as in an action list.
  connect(b, &QPushButton::clicked, AAction, &QAction::trigger);
  connect(AAction, &QAction::changed, b, [b, AAction] {
    b->setText(AAction->text());
    b->setEnabled(AAction->isEnabled());
  });
  return b;
}

void TMainWindow::BuildLayout() {
  const QColor white(Qt::white);
  const QColor grey(0xa0, 0xa0, 0xa0);
  QWidget* Panel2 = NewPanel(this, "Panel2", QRect(0, 0, ClientWidth, kTopBand), &white);
  Image1 = new QLabel(Panel2);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(ClientWidth - 111 - 4, 1, 111, 26);
  Image1->setPixmap(LogoPicture());
  NewPanel(this, "Shape1", QRect(0, kTopBand, ClientWidth, 1), &grey);

  imgAction = NewLabel(this, "imgAction", QString(), QRect(24, 48, 64, 64));
  lblStatus = NewLabel(this, "lblStatus", QStringLiteral("stopped"), QRect(17, 122, 79, 24));
  lblStatus->setAlignment(Qt::AlignCenter);
  // Sized for the wider of its two texts so the face does not jump.
  lblStatus->setFont(FitFont(SansFont(21), {QStringLiteral("running"), QStringLiteral("stopped")},
                             lblStatus->width()));

  // Value points to the label member that the loop below fills in, so a new row needs only a table
  // entry and a member.
  struct TRow {
    const char* CaptionName;
    const char* Caption;
    const char* ValueName;
    QLabel** Value;
  };
  const TRow rows[] = {
      {"Label3", "Run time:", "lblUptime", &lblUptime},
      {"Label1", "Variables:", "lblVariables", &lblVariables},
      {"Label4", "Read cycles:", "lblReadCycles", &lblReadCycles},
      {"Label5", "Read errors:", "lblReadErrors", &lblReadErrors},
      {"Label6", "Last read at:", "lblLastReadAt", &lblLastReadAt},
      {"Label8", "Last error at:", "lblLastErrorAt", &lblLastErrorAt},
  };
  // One face for the caption column, small enough for its longest caption to
  // leave a gap before the values.
  QStringList captions;
  for (const TRow& r : rows) captions << QString::fromUtf8(r.Caption);
  // The longest caption must fit in 272 - 200 - 4 = 68 pixels.
  const QFont captionFont = FitFont(font(), captions, kValueLeft - kCaptionLeft - 4);
  int top = 40;
  for (const TRow& r : rows) {
    QLabel* caption = NewLabel(this, r.CaptionName, QString::fromUtf8(r.Caption),
                               QRect(kCaptionLeft, top, kValueLeft - kCaptionLeft, kLabelHeight));
    caption->setFont(captionFont);
    *r.Value = NewLabel(this, r.ValueName, QString::fromUtf8(NoValueText),
                        QRect(kValueLeft, top, ClientWidth - kValueLeft - 4, kLabelHeight));
    // The six rows start at 40, 60 and so on down to 140.
    top += 20;
  }

  QWidget* Panel1 = NewPanel(
      this, "Panel1", QRect(0, ClientHeight - kBottomBand, ClientWidth, kBottomBand), nullptr);
  // The data file button's captions are the longest; all buttons share a face.
  Panel1->setFont(FitFont(font(),
                          {QStringLiteral("Open csv file"), QStringLiteral("Open txt file")},
                          ButtonTextWidth()));
  // Buttons are 75 pixels wide, so these left edges leave gaps of 2 or 3 pixels: the first ends at
  // 81 and the second starts at 84.
  NewButton(Panel1, "Button1", acStart, 6);
  NewButton(Panel1, "Button2", acStop, 84);
  btnOpenData = NewButton(Panel1, "btnOpenData", acOpenData, 161);
  NewButton(Panel1, "Button4", acAbout, 238);
  btnClose = NewButton(Panel1, "btnClose", acClose, 316);
  // Enter triggers the default button, which here hides the window and leaves the logger running.
  btnClose->setDefault(true);
}

// Asks the current style how much of a button is left for text, since borders and padding differ
// between styles. The probe is never shown. Its 75 by 25 size must match the one in NewButton, or
// the fitted font will be too large or too small.
int TMainWindow::ButtonTextWidth() const {
  QPushButton probe;
  probe.setGeometry(0, 0, 75, 25);
  QStyleOptionButton option;
  option.initFrom(&probe);
  option.rect = probe.rect();
  return probe.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &probe).width() - 2;
}

// Needs the actions and the status icons to exist already.
void TMainWindow::BuildTray() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  PopupMenu1->addAction(acOpen);
  PopupMenu1->addAction(acExit);
  PopupMenu1->setDefaultAction(acOpen);
  // Menus of the desktop's tray (not drawn by Qt) learn the default item only
  // from its font.
  QFont bold = acOpen->font();
  bold.setBold(true);
  acOpen->setFont(bold);

  TrayIcon1 = new QSystemTrayIcon(this);
  TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
  TrayIcon1->setContextMenu(PopupMenu1);
  TrayIcon1->setIcon(ilStatus[0]);
  // A click on the icon itself opens the window, as most tray programs do.
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason AReason) {
            // Other reasons, such as the right click that brings up the menu, must not open the
            // window as well.
            if (AReason == QSystemTrayIcon::Trigger || AReason == QSystemTrayIcon::DoubleClick) {
              ShowWindow();
            }
          });
  // Without a tray on this desktop the icon stays away; a second start of the
  // program is then the way back to a closed window.
  TrayIcon1->show();
}

// Lets a later start of the program bring this window forward. The guard is kept by address and
// not owned, so it must outlive the notifier. Calling this again replaces the earlier watch.
void TMainWindow::WatchShowRequests(TInstanceGuard& AGuard) {
  delete fShowRequests;
  fShowRequests = nullptr;
  fGuard = &AGuard;
  if (AGuard.ShowRequestHandle() < 0) return;
  fShowRequests = new QSocketNotifier(AGuard.ShowRequestHandle(), QSocketNotifier::Read, this);
  connect(fShowRequests, &QSocketNotifier::activated, this, [this] {
    // The notifier only says that the handle is readable; TakeShowRequest decides whether there
    // really is a request to act on.
    if (fGuard == nullptr || !fGuard->TakeShowRequest()) return;
    ShowWindow();
    // The one trace a later start leaves in this copy; it also lets a script see it.
    std::cout << "window shown at the request of a later start" << std::endl;
  });
}

// The tray tip contains the window title, so it has to be rebuilt along with it.
void TMainWindow::SetCaption(const std::string& ACaption) {
  setWindowTitle(Text(ACaption));
  UpdateTrayToolTip();
}

// The run time has a meaning only while the logger runs, so it falls back to the placeholder when
// stopped; the counters and the two times stay visible.
void TMainWindow::ShowStatus(const TStatusValues& AValues) {
  SetValueText(lblUptime, AValues.Running
                              ? Text(RunTimeText(AValues.ServerStartTime, AValues.Now, fSettings))
                              : QString::fromUtf8(NoValueText));
  SetValueText(lblVariables, QString::number(AValues.Variables));
  SetValueText(lblReadCycles, QString::number(AValues.ReadCycles));
  SetValueText(lblReadErrors, QString::number(AValues.ReadErrors));
  SetValueText(lblLastReadAt, Text(DateTimeText(AValues.LastReadAt, fSettings)));
  SetValueText(lblLastErrorAt, Text(DateTimeText(AValues.LastErrorAt, fSettings)));
  UpdateTrayToolTip();
}

// Unchanged text returns early, which spares the font fitting on repeated refreshes. The fit
// starts from the window's font and not from the label's current one, so a shorter text gets its
// full size back after a long one had been narrowed.
void TMainWindow::SetValueText(QLabel* ALabel, const QString& AText) {
  if (ALabel->text() == AText) return;
  // Long regional date formats (12-hour clocks) are narrowed, not cut.
  ALabel->setFont(FitFont(font(), {AText}, ALabel->width()));
  ALabel->setText(AText);
}

void TMainWindow::SetActionImage(int AIndex) {
  // An index outside the loaded pictures is ignored and the present picture stays, which also
  // keeps the array access in range.
  if (AIndex < 0 || AIndex >= ActionImageCount) return;
  fActionImage = AIndex;
  imgAction->setPixmap(ilAction[static_cast<size_t>(AIndex)]);
}

// Uses the same range rule as SetActionImage. The tray icon must exist, so this cannot be called
// before BuildTray.
void TMainWindow::SetTrayImage(int AIndex) {
  if (AIndex < 0 || AIndex >= StatusImageCount) return;
  fTrayImage = AIndex;
  TrayIcon1->setIcon(ilStatus[static_cast<size_t>(AIndex)]);
  UpdateTrayToolTip();
}

void TMainWindow::SetStatusText(const std::string& AText) {
  lblStatus->setText(Text(AText));
}

void TMainWindow::SetDataFileCaption(const std::string& ACaption) {
  // Sets the action and not the button; btnOpenData picks up the new caption through the changed
  // signal connected in NewButton.
  acOpenData->setText(Text(ACaption));
}

void TMainWindow::StartShowReadTimer() {
  // Starting a timer that is already running begins its interval again, so the timeout counts from
  // the latest call.
  timShowRead->start();
}

void TMainWindow::StopShowReadTimer() {
  timShowRead->stop();
}

// A new call replaces a deadline still pending, so at most one is outstanding.
void TMainWindow::StartDeadlineTimer(int AMilliseconds) {
  timDeadline->start(AMilliseconds);
}

void TMainWindow::ShowWindow() {
  // A minimized window would stay minimized with show alone, so it is restored first; raise and
  // activateWindow then bring it in front and ask for the keyboard focus.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TMainWindow::Terminate() {
  // Recorded before the loop is looked at, so the request is kept even if no event loop is running
  // yet.
  fTerminateRequested = true;
  // exit, not quit: quit may be refused by a window that will not close, and
  // this one never closes.
  // Without a running loop there is nothing to end (RunDesktop then does not
  // start one); exit would also refuse every loop started later.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

// The data file can be opened only while the logger is not running; with no logger attached the
// action stays enabled. Handle and SetLogger call this at their end, so the button follows a start
// or stop at once.
void TMainWindow::ActionList1Update() {
  acOpenData->setEnabled(fLogger == nullptr || !fLogger->Running());
}

void TMainWindow::UpdateTrayToolTip() {
  if (TrayIcon1 == nullptr) return;
  // These defaults describe a stopped logger without connections, and they are what the tip shows
  // while none is attached.
  std::vector<ControllerStatus> connections;
  bool running = false;
  bool inError = false;
  if (fLogger != nullptr) {
    connections = fLogger->ControllerStatuses();
    running = fLogger->Running();
    inError = fLogger->InError();
  }
  const QString tip =
      Text(TrayToolTipText(windowTitle().toStdString(), running, inError, connections));
  // The tip is rebuilt on each status update but passed to the tray only when its text differs,
  // which avoids needless updates of the desktop's tray.
  if (tip != fTrayToolTip) {
    fTrayToolTip = tip;
    TrayIcon1->setToolTip(tip);
  }
}

// Ignoring the event keeps Qt from closing the window, so logging goes on and the tray icon or a
// later start can show it again.
void TMainWindow::closeEvent(QCloseEvent* AEvent) {
  hide();
  AEvent->ignore();
}

void TMainWindow::keyPressEvent(QKeyEvent* AEvent) {
  // A dialog would hide itself on Esc; this window does nothing special.
  if (AEvent->key() == Qt::Key_Escape && AEvent->modifiers() == Qt::NoModifier) {
    AEvent->accept();
    return;
  }
  // Other keys keep the dialog's behaviour, including Enter for the default button.
  QDialog::keyPressEvent(AEvent);
}
