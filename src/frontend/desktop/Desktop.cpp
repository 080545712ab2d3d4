#include "frontend/desktop/Desktop.h"

#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <clocale>
#include <cstdlib>
#include <string_view>

#include "app/InstanceGuard.h"
#include "app/ProgramOutputs.h"
#include "frontend/desktop/MainWindow.h"
#include "frontend/desktop/QuitSignals.h"
#include "frontend/desktop/UiResources.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// DISPLAY is [host]:number[.screen]; without a host (or with "unix") the server
// is local and listens on /tmp/.X11-unix/X<number>. A remote host is taken as
// reachable: finding out would mean connecting.
bool XDisplayReachable(const std::string& display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  if (!host.empty() && host != "unix") return true;
  return IsSocket("/tmp/.X11-unix/X" + number);
}

bool WaylandReachable(const std::string& wayland_display) {
  std::string socket = wayland_display;
  if (socket.empty()) return false;
  if (socket[0] != '/') {
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    socket = runtime + "/" + socket;
  }
  if (!IsSocket(socket)) return false;
  // Qt's Wayland support is a separate package; without it Qt gives up.
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                       QStringLiteral("/platforms"));
  return !platforms.entryList({QStringLiteral("libqwayland*")}, QDir::Files).isEmpty();
}

}  // namespace

bool DesktopAvailable() {
  const std::string platform = Env("QT_QPA_PLATFORM");
  for (std::string_view screenless : {"offscreen", "minimal", "vnc"}) {
    if (platform.rfind(screenless, 0) == 0) return true;
  }
  return XDisplayReachable(Env("DISPLAY")) || WaylandReachable(Env("WAYLAND_DISPLAY"));
}

int RunDesktop(int& argc, char** argv, DesktopOptions options) {
  QApplication app(argc, argv);
  // Qt sets the whole C locale from the environment; number texts written with
  // the C library must keep "." whatever the user's region.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("VemtaNiloLogger"));
  QApplication::setDesktopFileName(QStringLiteral("vemtanilologger"));
  QApplication::setWindowIcon(ProgramIcon());
  // The window hides instead of closing, and the about box closes on its own:
  // only Exit ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  EventLoop loop;
  MainWindow window(options.settings, loop);
  Logger logger(options.ini_file, std::move(options.pool), window, loop, options.settings);
  if (!options.output_base_name.empty()) logger.SetOutputBaseName(options.output_base_name);
  // A long load keeps the signals and the window's paint going; clicks wait.
  logger.SetLoadPump([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
  AddProgramOutputs(logger);
  window.SetLogger(&logger);
  if (options.guard != nullptr) window.WatchShowRequests(*options.guard);
  // Ctrl+C, kill and the end of the session end the program as Exit does.
  const QuitSignals quit_signals([&window] { window.Exit(); });
  window.Initialize();
  window.show();
  const int result = window.TerminateRequested() ? 0 : QApplication::exec();
  window.SetLogger(nullptr);
  return result;
}
