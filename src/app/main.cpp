// Program entry: reads the command line, runs a controller tool or the logger,
// and chooses the logger's front end (desktop window and tray, or headless).

#include <unistd.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/ConfigurationCheck.h"
#include "app/ControllerTools.h"
#include "app/DescriptorLimit.h"
#include "app/InstanceGuard.h"
#include "app/LocaleSettings.h"
#include "app/OutputLock.h"
#include "app/ProgramOutputs.h"
#include "app/ProgramPaths.h"
#include "frontend/headless/HeadlessFrontEnd.h"
#include "frontend/headless/JournalStream.h"
#include "frontend/headless/ServiceNotifier.h"
#include "frontend/headless/SignalWatch.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "model/VersionInfo.h"
#include "polling/PollerPool.h"

#if defined(VNL_HAVE_GUI) && __has_include("frontend/desktop/Desktop.h")
#include "frontend/desktop/Desktop.h"
#define VNL_DESKTOP 1
#endif

namespace {

const char* const kProgram = "VemtaNiloLogger";

// Starts a line on stderr about an error that ends the program; the journal, if
// stderr goes there, files it as an error.
std::ostream& ErrorLine() {
  if (IsJournalStream(STDERR_FILENO)) std::cerr << JournalPrefix(Severity::kError);
  return std::cerr << kProgram << ": ";
}

std::string ConfigFile(const CommandLine& c) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (!c.config_file.empty()) return AbsoluteConfigPath(c.config_file, cwd);
  const std::string exe = ExecutablePath();
  if (exe.empty()) throw std::runtime_error("cannot find the program's own path in /proc/self/exe");
  return AbsoluteConfigPath(DefaultIniFile(exe), cwd);
}

std::string FolderOf(const std::string& file) {
  return std::filesystem::path(file).parent_path().string();
}

// Where the files of one configuration go.
struct OutputPlace {
  std::string base_name;     // data file, program log, rotated copies
  std::string trace_folder;  // the protocol trace
};

int RunHeadless(const std::string& ini_file, const OutputPlace& place, InstanceGuard& guard,
                SignalWatch& signals) {
  EventLoop loop;
  HeadlessFrontEnd front_end(
      std::cout, loop, {signals.Handle(), [&signals] { return signals.Take(); }},
      {guard.ShowRequestHandle(), [&guard] { return guard.TakeShowRequest() ? 1 : 0; }},
      IsJournalStream(STDOUT_FILENO));
  const std::unique_ptr<ServiceNotifier> service =
      ServiceNotifier::FromEnvironment([&loop] { return loop.Now(); }, Logger::kReadInterval);
  front_end.SetServiceNotifier(service.get());
  Logger logger(ini_file, std::make_unique<PollerPool>(place.trace_folder), front_end, loop,
                ReadLocaleFormatSettings());
  logger.SetOutputBaseName(place.base_name);
  AddProgramOutputs(logger);
  front_end.Run(logger);
  return 0;
}

int RunLogger(int& argc, char** argv, const CommandLine& c) {
  bool headless = c.headless;
#ifdef VNL_DESKTOP
  if (!headless && !DesktopAvailable()) {
    std::cerr << kProgram
              << ": no display found, running headless (give --headless to ask for that)\n";
    headless = true;
  }
#else
  if (!headless) {
    std::cerr << kProgram << ": built without the desktop front end, running headless\n";
    headless = true;
  }
#endif

  std::unique_ptr<SignalWatch> signals;
  if (headless) {
    // Before any thread exists, so the listener threads inherit the blocked mask
    // and the signals reach only the loop.
    signals = std::make_unique<SignalWatch>(std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP});
    // A reader of stdout that goes away (a pipe into head, a stopped journal)
    // must not end the logger in the middle of its work; its lines are lost.
    std::signal(SIGPIPE, SIG_IGN);
  }

  const std::string ini_file = ConfigFile(c);
  if (std::filesystem::is_directory(ini_file)) {
    ErrorLine() << ini_file << " is a folder, not a configuration file\n";
    return 2;
  }
  if (const std::string problem = ConfigFileProblem(ini_file); !problem.empty()) {
    ErrorLine() << problem << "\n";
    return 1;
  }
  OutputPlace place{OutputBaseName(ini_file, ""), FolderOf(ini_file)};
  if (!c.data_dir.empty()) {
    std::error_code ec;
    const std::string dir =
        AbsoluteConfigPath(c.data_dir, std::filesystem::current_path(ec).string());
    // Checked now rather than at the first row, so a service that cannot write
    // its files fails at start where its manager sees it.
    const std::string problem = DataDirProblem(dir);
    if (!problem.empty()) {
      ErrorLine() << problem << "\n";
      return 1;
    }
    place = {OutputBaseName(ini_file, dir), dir};
  }
  InstanceGuard guard(ini_file);
  if (guard.CheckPreviousInstance(static_cast<int32_t>(getpid()), 1)) {
    std::cout << kProgram << " is already running for " << ini_file
              << "; the running copy was asked to show itself" << std::endl;
    return 0;
  }
  // Checked in addition: the guard goes by the configuration's path, this lock
  // by the files written, which another configuration or path may share.
  OutputLock output_lock(place.base_name);
  switch (output_lock.Take("process " + std::to_string(getpid()) + ", configuration " + ini_file)) {
    case OutputLock::Outcome::kTaken:
      break;
    case OutputLock::Outcome::kHeldByAnother: {
      const std::string holder = output_lock.Holder();
      ErrorLine() << place.base_name << ".txt, .csv and .log are written by another copy"
                  << (holder.empty() ? "" : " (" + holder + ")")
                  << "; this copy does not start (give its configuration another name or "
                     "another --data-dir)\n";
      return 1;
    }
    case OutputLock::Outcome::kUnavailable:
      std::cerr << kProgram << ": cannot lock " << output_lock.FileName() << ": "
                << output_lock.Error()
                << "; a second copy writing the same files would not be noticed\n";
      break;
  }

  int result = 0;
  if (headless) {
    result = RunHeadless(ini_file, place, guard, *signals);
  } else {
#ifdef VNL_DESKTOP
    DesktopOptions options;
    options.ini_file = ini_file;
    options.settings = ReadLocaleFormatSettings();
    options.output_base_name = place.base_name;
    options.pool = std::make_unique<PollerPool>(place.trace_folder);
    options.guard = &guard;
    result = RunDesktop(argc, argv, std::move(options));
#endif
  }
  guard.Release();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  try {
    c = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const CommandLineError& e) {
    std::cerr << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help'.\n";
    return 2;
  }
  // Only a warning: the logger still runs, as far as its descriptors reach.
  if (const std::string problem = RaiseDescriptorLimit(); !problem.empty())
    std::cerr << kProgram << ": " << problem << "\n";
  try {
    switch (c.action) {
      case CommandLine::kHelp:
        std::cout << CommandLineHelpText();
        return 0;
      case CommandLine::kVersion:
        std::cout << kProgram << " " << GetVersionText(3) << "\n";
        return 0;
      case CommandLine::kDiscover:
        return RunDiscover(c.adapter, c.timeout, std::cout, std::cerr);
      case CommandLine::kVariables:
        return RunVariables(c.nad, c.adapter, c.password, std::cout, std::cerr, c.ini, c.period);
      case CommandLine::kCheck:
        return RunCheck(ConfigFile(c), std::cout, std::cerr);
      case CommandLine::kRun:
        break;
    }
    return RunLogger(argc, argv, c);
  } catch (const std::exception& e) {
    ErrorLine() << e.what() << "\n";
    return 1;
  }
}
