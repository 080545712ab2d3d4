#pragma once

#include <QDialog>
#include <array>
#include <string>

#include "app/MainView.h"
#include "app/ui/AboutBox.h"
#include "model/FormatSettings.h"

class QAction;
class QCloseEvent;
class QKeyEvent;
class QLabel;
class QMenu;
class QPushButton;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;
class TInstanceGuard;
class TfmMain;

// The main window fmMain on a desktop: the fixed status dialog with its state
// picture, counters and buttons, the tray icon with its menu, the about box,
// and the timers that drive the logger. The logger is the display-free TfmMain;
// this window is its view and the source of its events.
//
// Closing the window only hides it; Exit in the tray menu ends the program.
class TMainWindow : public QDialog, public TMainView {
  Q_OBJECT
 public:
  static constexpr int ClientWidth = 397;
  static constexpr int ClientHeight = 211;

  // AOpenUrl opens the data file and the about box's addresses; the default
  // hands them to the desktop.
  explicit TMainWindow(FormatSettings ASettings, TfmAbout::TOpenUrl AOpenUrl = {});
  ~TMainWindow() override;

  // Connects the logger and starts the read and reload timers. Call before the
  // logger's FormCreate; the logger must outlive the window's use of it.
  void SetLogger(TfmMain* ALogger);
  // Runs the logger's FormCreate the way every other handler runs.
  void FormCreate();
  // A later start of the program asks this copy, through the guard, to come
  // forward: a hidden window is shown, a visible one raised.
  void WatchShowRequests(TInstanceGuard& AGuard);

  // TMainView.
  void SetCaption(const std::string& ACaption) override;
  void ShowStatus(const TStatusValues& AValues) override;
  void SetActionImage(int AIndex) override;
  void SetTrayImage(int AIndex) override;
  void SetStatusText(const std::string& AText) override;
  void SetDataFileCaption(const std::string& ACaption) override;
  void StartShowReadTimer() override;
  void StopShowReadTimer() override;
  void StartDeadlineTimer(int AMilliseconds) override;
  void ShowWindow() override;
  void Terminate() override;

  // The timers' handlers; each hands its tick to the logger.
  void timReadTimer();
  void timReloadTimer();
  void timShowReadTimer();

  // The tray menu's Exit: the logger finishes its cycle, then the loop ends.
  void Exit();

  // The action list's update: the data file may be opened only while stopped.
  void ActionList1Update();

  // For tests and the screenshots.
  int ActionImageIndex() const { return fActionImage; }
  int TrayImageIndex() const { return fTrayImage; }
  bool TerminateRequested() const { return fTerminateRequested; }
  QSystemTrayIcon* TrayIcon() const { return TrayIcon1; }
  TfmAbout* AboutBox() const { return fmAbout; }

 protected:
  // FormCloseQuery: every way of closing hides the window instead.
  void closeEvent(QCloseEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;

 private:
  // Calls into the logger the way every event handler runs: an error
  // that escapes goes to the application-wide handler, then the actions are
  // brought up to date.
  template <class F>
  void Handle(F AHandler);
  void BuildLayout();
  void BuildActions();
  void BuildTray();
  QPushButton* NewButton(QWidget* AParent, const char* AName, QAction* AAction, int ALeft);
  void UpdateTrayToolTip();
  void SetValueText(QLabel* ALabel, const QString& AText);
  // Room for a caption inside a 75 pixel button of the desktop's style.
  int ButtonTextWidth() const;

  const FormatSettings fSettings;
  TfmAbout::TOpenUrl fOpenUrl;
  TfmMain* fLogger = nullptr;
  int fActionImage = 0;
  int fTrayImage = 0;
  bool fTerminateRequested = false;

  std::array<QPixmap, 5> ilAction;
  std::array<QIcon, 3> ilStatus;

  QLabel* Image1 = nullptr;
  QLabel* imgAction = nullptr;
  QLabel* lblStatus = nullptr;
  QLabel* lblUptime = nullptr;
  QLabel* lblVariables = nullptr;
  QLabel* lblReadCycles = nullptr;
  QLabel* lblReadErrors = nullptr;
  QLabel* lblLastReadAt = nullptr;
  QLabel* lblLastErrorAt = nullptr;
  QPushButton* btnOpenData = nullptr;
  QPushButton* btnClose = nullptr;

  QAction* acOpen = nullptr;
  QAction* acExit = nullptr;
  QAction* acStart = nullptr;
  QAction* acStop = nullptr;
  QAction* acClose = nullptr;
  QAction* acOpenData = nullptr;
  QAction* acAbout = nullptr;

  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QTimer* timRead = nullptr;
  QTimer* timReload = nullptr;
  QTimer* timShowRead = nullptr;
  QTimer* timDeadline = nullptr;
  // Readable while controller answers wait for the logger.
  QSocketNotifier* fResults = nullptr;
  TfmAbout* fmAbout = nullptr;
  QSocketNotifier* fShowRequests = nullptr;
  TInstanceGuard* fGuard = nullptr;
  QString fTrayToolTip;
};
