#pragma once

#include <QObject>
#include <csignal>
#include <functional>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP (Ctrl+C, kill, the end of the session) into
// a call on the main thread, so the program ends the way Exit ends it instead
// of dying in the middle of a row. One instance at a time; the former handlers
// come back when it goes.
class QuitSignals : public QObject {
  Q_OBJECT
 public:
  explicit QuitSignals(std::function<void()> on_quit, QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  static void Handler(int signal);

  std::function<void()> on_quit_;
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction old_[3] = {};
};
