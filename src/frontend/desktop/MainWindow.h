#pragma once

#include <QDialog>
#include <array>
#include <string>

#include "frontend/desktop/AboutBox.h"
#include "logger/MainView.h"
#include "model/FormatSettings.h"

class EventLoop;
class QAction;
class QCloseEvent;
class QKeyEvent;
class QLabel;
class QMenu;
class QPushButton;
class QSocketNotifier;
class QSystemTrayIcon;
class InstanceGuard;
class Logger;

// The main window main_window on a desktop: the fixed status dialog with its state
// picture, counters and buttons, the tray icon with its menu and the about box.
// The logger is the display-free Logger; this window is its view, and it hands
// the event loop that drives the logger to Qt: one notifier on the loop's handle
// dispatches the loop.
//
// Closing the window only hides it; Exit in the tray menu ends the program.
class MainWindow : public QDialog, public MainView {
  Q_OBJECT
 public:
  static constexpr int kClientWidth = 397;
  static constexpr int kClientHeight = 211;

  // open_url opens the data file and the about box's addresses; the default
  // hands them to the desktop. The loop must outlive the window.
  MainWindow(FormatSettings settings, EventLoop& loop, AboutBox::OpenUrl open_url = {});
  ~MainWindow() override;

  // Connects the logger, made on the window's loop. Call before the logger's
  // Initialize; the logger must outlive the window's use of it.
  void SetLogger(Logger* logger);
  // Runs the logger's Initialize the way every other handler runs.
  void Initialize();
  // A later start of the program asks this copy, through the guard, to come
  // forward: a hidden window is shown, a visible one raised.
  void WatchShowRequests(InstanceGuard& guard);
  // Runs what is due on the loop, the way every event handler runs; the
  // notifier on the loop's handle calls it.
  void DispatchEvents();

  // MainView.
  void SetCaption(const std::string& caption) override;
  void ShowStatus(const LoggerStatus& values) override;
  void SetRunState(RunState state) override;
  void SetTrayState(RunState state) override;
  void SetStatusText(const std::string& text) override;
  void SetDataFileCaption(const std::string& caption) override;
  void ShowWindow() override;
  void Terminate() override;

  // The tray menu's Exit: the logger finishes its cycle, then the loop ends.
  void Exit();

  // The action list's update: the data file may be opened only while stopped.
  void UpdateActions();

  // For tests and the screenshots: the pictures shown, as indexes of
  // ActionPicture and StatusIcon.
  int ActionImageIndex() const { return action_image_; }
  int TrayImageIndex() const { return tray_image_; }
  bool TerminateRequested() const { return terminate_requested_; }
  QSystemTrayIcon* TrayIcon() const { return tray_icon_; }
  AboutBox* AboutDialog() const { return about_box_; }

 protected:
  // FormCloseQuery: every way of closing hides the window instead.
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Calls into the logger the way every event handler runs: an error
  // that escapes goes to the application-wide handler, then the actions are
  // brought up to date.
  template <class F>
  void Handle(F handler);
  void SetActionImage(int index);
  void SetTrayImage(int index);
  void BuildLayout();
  void BuildActions();
  void BuildTray();
  QPushButton* NewButton(QWidget* parent, const char* name, QAction* action, int left);
  void UpdateTrayToolTip();
  void SetValueText(QLabel* label, const QString& text);
  // Room for a caption inside a 75 pixel button of the desktop's style.
  int ButtonTextWidth() const;

  const FormatSettings settings_;
  EventLoop& loop_;
  AboutBox::OpenUrl open_url_;
  Logger* logger_ = nullptr;
  int action_image_ = 0;
  int tray_image_ = 0;
  bool terminate_requested_ = false;

  std::array<QPixmap, 5> action_pictures_;
  std::array<QIcon, 3> tray_icons_;

  QLabel* logo_ = nullptr;
  QLabel* action_picture_ = nullptr;
  QLabel* status_label_ = nullptr;
  QLabel* uptime_label_ = nullptr;
  QLabel* variables_label_ = nullptr;
  QLabel* read_cycles_label_ = nullptr;
  QLabel* read_errors_label_ = nullptr;
  QLabel* last_read_at_label_ = nullptr;
  QLabel* last_error_at_label_ = nullptr;
  QPushButton* open_data_button_ = nullptr;
  QPushButton* close_button_ = nullptr;

  QAction* open_action_ = nullptr;
  QAction* exit_action_ = nullptr;
  QAction* status_page_action_ = nullptr;
  QAction* start_action_ = nullptr;
  QAction* stop_action_ = nullptr;
  QAction* close_action_ = nullptr;
  QAction* open_data_action_ = nullptr;
  QAction* about_action_ = nullptr;

  QSystemTrayIcon* tray_icon_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  // Readable while anything on the loop is ready.
  QSocketNotifier* loop_events_ = nullptr;
  AboutBox* about_box_ = nullptr;
  InstanceGuard* guard_ = nullptr;
  int show_request_handle_ = -1;
  QString tray_tool_tip_;
};
