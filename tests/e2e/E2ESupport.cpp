/*
 * Runs the built program as a child process for the end-to-end tests and hands them its exit
 * status, its output and the files it writes. The fixture owns a fresh temporary folder for
 * configuration, data, log and captured output, and a simulator whose controllers hold known
 * values. A test adds controllers, starts the simulator, writes a configuration, starts the
 * program, then polls the files until the expected text is there. Output goes to files rather than
 * pipes, so a child cannot block on a reader and its text can still be read after it has ended.
 */
#include "tests/e2e/E2ESupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/common/WaitUntil.h"

namespace e2e {

// Count 4 gives arr the elements 0 to 3, so the nine global variables make twelve tags. The local
// scratch is there to show that it is left out of the list.
const char* const kE2EAlcText =
    ";CPU Vemta-2 end-to-end test program\r\n"
    ";Addr Flags Count Offset Size Scope Type Name Description\r\n"
    "0100 2 1 0 1 global bit b A bit\r\n"
    "0102 2 1 0 2 global word w A word\r\n"
    "0104 2 1 0 2 global int i An int\r\n"
    "0108 2 1 0 4 global long l A long\r\n"
    "010C 2 1 0 4 global real r A real\r\n"
    "0110 2 4 0 2 global int arr Four ints\r\n"
    "0120 2 1 0 1 global bit trig Batch ready\r\n"
    "0122 2 1 0 2 global word batch Batch number\r\n"
    "0130 3 1 0 4 global long ro Read only\r\n"
    "0200 0 1 0 2 local int scratch Not listed\r\n";

// The leading :: picks the shared helper of the global namespace; without it the name would mean
// this function itself.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
  return ::WaitUntil(condition, std::chrono::milliseconds(timeout_ms));
}

// A file that does not exist yet reads as empty text, so the polling helpers may ask before the
// child has created it.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string LoggerProgram() {
  return std::string(VNL_BINARY_DIR) + "/VemtaNiloLogger";
}

// Arguments[0] must be the path of the program, as posix_spawn does not search PATH. Env is the
// child's whole environment; nothing is inherited from this process.
Process::Process(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
                 std::string out_file, std::string err_file)
    : out_file_(std::move(out_file)), err_file_(std::move(err_file)) {
  std::vector<char*> argv, envp;
  // The pointers lead into the caller's strings, which outlive the spawn call; the const_cast only
  // suits its signature.
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child starts with default signal handling and nothing blocked, whatever
  // this test program has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set above take effect only with these two flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. The -1 keeps the guards on pid_ > 0 from
  // signalling anything: kill with -1 would reach every process this user may signal.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << arguments[0] << ": " << rc;
  }
}

Process::~Process() {
  // A reaped id may already belong to another process, so it is not signalled. The waitpid leaves
  // no zombie behind.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  // waitpid gives 0 while the child runs. Once it gives the id, the child is reaped and status_ is
  // final; reaped_ prevents a second wait, which would fail.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int Process::WaitExit(int timeout_ms) {
  if (!WaitUntil([this] { return !Running(); }, timeout_ms)) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Process::WaitForOut(const std::string& text, int timeout_ms) const {
  return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout_ms);
}

E2ETest::E2ETest() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vnl-e2e-XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
}

E2ETest::~E2ETest() {
  sim_.Stop();
  // With an error code remove_all reports a failure without throwing, as a destructor must not.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

SimController& E2ETest::AddController(int32_t nad) {
  SimController& c = sim_.AddController({.nad = nad, .alc_text = kE2EAlcText});
  // The values tell the types apart: 65535 fits only an unsigned 16-bit word, -100000 needs more
  // than 16 bits, and 0.1 as a 32-bit real reads back as 0.100000001490116.
  const std::pair<const char*, double> values[] = {
      {"b", 1}, {"w", 65535}, {"i", -5}, {"l", -100000}, {"r", 0.1}, {"trig", 0}, {"batch", 17}};
  for (const auto& [name, value] : values) EXPECT_TRUE(c.SetValue(name, value));
  const double arr[] = {7, 8, 9, -3};
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(c.SetValue("arr", arr[k], k));
  return c;
}

// Body follows the [General] lines directly, so keys before its first section, such as
// LogFormat=csv, belong to [General]. The temporary stream is closed at the end of the statement,
// so the file is complete on return.
void E2ETest::WriteIni(const std::string& body, const std::string& name) {
  // No status page unless the test asks for one (its own [Web] comes first and
  // wins): the program's default port is not the test's to take.
  std::ofstream(File(name), std::ios::binary | std::ios::trunc) << "[General]\nAdapter=lo\n"
                                                                << body << "\n[Web]\nListen=\n";
}

std::vector<std::string> E2ETest::Env() const {
  std::vector<std::string> env = {"LC_ALL=C", "XDG_RUNTIME_DIR=" + dir_, "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::unique_ptr<Process> E2ETest::Run(const std::vector<std::string>& arguments,
                                      const std::string& tag,
                                      const std::vector<std::string>& extra_env) {
  std::vector<std::string> args{LoggerProgram()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = Env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The counter gives each run its own files: a first run tagged check writes check-1.out, a
  // second check-2.out.
  const std::string base = File(tag + "-" + std::to_string(++runs_));
  return std::make_unique<Process>(args, env, base + ".out", base + ".err");
}

std::unique_ptr<Process> E2ETest::StartLogger(const std::string& name) {
  auto p = Run({"--headless", "--config", File(name)}, "logger");
  EXPECT_TRUE(p->WaitForOut("logging started", kStartTimeoutMs)) << p->Out() << p->Err();
  return p;
}

// A child that dies of the signal gives -1 and fails here; 0 means it handled SIGTERM and ended by
// itself.
void E2ETest::StopLogger(Process& logger) {
  logger.Signal(SIGTERM);
  EXPECT_EQ(logger.WaitExit(kStartTimeoutMs), 0) << logger.Out() << logger.Err();
}

std::vector<std::string> E2ETest::Lines(const std::string& name) const {
  const std::string text = ReadFile(File(name));
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\r\nb\r\n" gives "a" and "b": start moves past each LF and ends at 6, the size of the text.
  // A missing file gives no lines and no failure.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    std::string line = text.substr(start, nl - start);
    if (line.empty() || line.back() != '\r') {
      ADD_FAILURE() << name << ": a line without CR LF: " << line;
    } else {
      line.pop_back();
    }
    // A line without CR is reported but kept, so the indexes still match the file.
    lines.push_back(line);
    start = nl + 1;
  }
  // A write is whole or nothing is there yet; a tail would be a torn row.
  EXPECT_EQ(start, text.size()) << name << " ends in the middle of a line";
  return lines;
}

bool E2ETest::WaitForLines(const std::string& name, size_t count, int timeout_ms) const {
  return WaitUntil(
      [&] {
        const std::string text = ReadFile(File(name));
        // Counting LFs leaves out a last line that is still being written.
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
      },
      timeout_ms);
}

bool E2ETest::WaitForLineWith(const std::string& name, const std::string& text,
                              int timeout_ms) const {
  return WaitUntil([&] { return ReadFile(File(name)).find(text) != std::string::npos; },
                   timeout_ms);
}

std::string E2ETest::TmpfsRefusal() {
  // The sh after the script becomes $0 and the folder $1. The mount is private to the probe's
  // namespace and goes away with it.
  Process probe({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                 "mount -t tmpfs -o size=64k vnl-probe \"$1\"", "sh", Dir()},
                Env(), File("probe.out"), File("probe.err"));
  if (probe.WaitExit(kStartTimeoutMs) == 0) return "";
  return "needs a mount namespace and a tmpfs mount (unshare -m, as root or with user "
         "namespaces): " +
         ReadFile(File("probe.err"));
}

bool StartsWithTimeStamp(const std::string& line) {
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd";
  if (line.size() < sizeof kPattern - 1) return false;
  // sizeof counts the closing zero, hence 19 characters to compare. Only the form is checked, so
  // 9999-99-99 99:99:99 passes too.
  for (size_t k = 0; k + 1 < sizeof kPattern; ++k) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[k])) != 0;
    if (kPattern[k] == 'd' ? !digit : line[k] != kPattern[k]) return false;
  }
  return true;
}

}  // namespace e2e
