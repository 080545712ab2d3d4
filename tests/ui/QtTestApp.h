#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <ostream>

// Runs the event loop until ACondition holds or ATimeoutMs have passed; the
// result is the condition's last value. For events that come from real timers.
inline bool ProcessEventsUntil(const std::function<bool()>& ACondition, int ATimeoutMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!ACondition()) {
    if (t.elapsed() > ATimeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Readable QStrings in failure messages.
inline void PrintTo(const QString& AText, std::ostream* AOut) {
  *AOut << '"' << AText.toStdString() << '"';
}
