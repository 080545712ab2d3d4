#pragma once

#include <QObject>
#include <csignal>
#include <functional>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP (Ctrl+C, kill, the end of the session) into
// a call on the main thread, so the program ends the way Exit ends it instead
// of dying in the middle of a row. One instance at a time; the former handlers
// come back when it goes.
class TQuitSignals : public QObject {
  Q_OBJECT
 public:
  explicit TQuitSignals(std::function<void()> AOnQuit, QObject* AParent = nullptr);
  ~TQuitSignals() override;
  TQuitSignals(const TQuitSignals&) = delete;
  TQuitSignals& operator=(const TQuitSignals&) = delete;

 private:
  static void Handler(int ASignal);

  std::function<void()> fOnQuit;
  QSocketNotifier* fNotifier = nullptr;
  struct sigaction fOld[3] = {};
};
