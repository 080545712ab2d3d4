// The status page in a real browser: Debian's chromium, headless, loads it from
// a server fed by hand and runs its script for a few seconds of virtual time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/web/ModelFixture.h"
#include "web/WebServer.h"

// The environment handed on to the browser; POSIX leaves its declaration to the program.
extern char** environ;

using namespace web_test;

namespace {

std::string Chromium() {
  if (const char* path = getenv("VNL_CHROMIUM")) return path;
  return "/usr/bin/chromium";
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// search in the test.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs chromium headless on `url` with `extra` arguments, its output into
// files of `dir`; stops it by its process id after timeout_s.
int RunChromium(const std::string& dir, const std::string& url,
                const std::vector<std::string>& extra, int timeout_s = 90) {
  std::vector<std::string> args = {Chromium(),
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--user-data-dir=" + dir + "/profile",
                                   "--window-size=1280,1400"};
  // The URL goes last, after the options of the single test.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child as its descriptors 1 and 2. The page's DOM and the browser's log thus land
  // in separate files, and the test's own output stays as it is.
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // Takes argv[0] as a path and does not search PATH. Failure comes back as the result, not
  // through errno.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop ends once it has been
  // collected.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An end by a signal gives -1, like a failed start or a timeout, so only a normal exit can yield
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a model with an hour of rows, a running server on top of it and a temporary
// directory for the browser's profile and output.
class StatusPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the directory is made: TearDown runs after a skip as well and then finds dir_
    // empty.
    if (access(Chromium().c_str(), X_OK) != 0) {
      GTEST_SKIP() << Chromium() << " is missing (scripts/bootstrap installs chromium)";
    }
    // Needs a string that can be written to, because mkdtemp replaces the six X in place.
    std::string pattern = (std::filesystem::temp_directory_path() / "vnl-browser-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());

    // An hour of a plant: a level that rises and falls, a temperature that
    // steps, and a flow whose reads failed for a while.
    const auto columns = Columns({"c1000.tank_level", "c1000.temperature", "c1001.flow"});
    model_.Open(columns);
    // 600 rows at 6 seconds each span 3594 seconds, just under an hour, so a 60-minute window
    // holds them all.
    for (int i = 0; i < 600; ++i) {
      // Rows 501 to 599 have no flow reading. These 99 rows agree with the read_errors of 99
      // below, and rows 0 to 500 with the 501 reads.
      model_.Write(MakeRow(columns, i * 6,
                           {Value(500 + 400 * std::sin(i / 40.0)), Int(180 + (i / 50) * 5),
                            i > 500 ? Unread() : Value(6 + std::cos(i / 25.0))}));
    }
    LoggerStatus status;
    status.version = "1.2.4";
    status.config_file = "/opt/plant/VemtaNiloLogger.ini";
    status.data_file = "/opt/plant/VemtaNiloLogger.csv";
    status.running = true;
    status.in_error = true;
    status.rows_written = 600;
    status.read_cycles = 1800;
    status.read_errors = 99;
    status.last_row_time = At(599 * 6);
    status.data_file_bytes = 48213;
    ControllerStatus up = Controller(1000, ControllerState::kRunning);
    up.last_good_answer = Moment(At(599 * 6));
    up.round_trip_us = 900;
    up.reads = 1200;
    ControllerStatus down = Controller(1001, ControllerState::kDown);
    // The angle brackets would turn into a tag if the page inserted the text as HTML.
    down.last_error = "PLC not found <no answer to the broadcast>";
    // Row 500 is the last one with a flow value.
    down.last_good_answer = Moment(At(500 * 6));
    down.reads = 501;
    down.read_errors = 99;
    status.controllers = {up, down};
    model_.SetStatus(status);

    std::string error;
    // Port 0 lets the system choose a free one, so the tests take the address from Url().
    ASSERT_TRUE(server_.Start({"127.0.0.1", 0, true}, "", error)) << error;
  }

  void TearDown() override {
    server_.Stop();
    if (!dir_.empty()) {
      // With an error code, remove_all does not throw when something cannot be deleted.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Declared before the server, which is built from it; members are destroyed in reverse order, so
  // the model outlives the server.
  StatusModel model_;
  WebServer server_{model_, {}};
  std::string dir_;
};

}  // namespace

TEST_F(StatusPageBrowserTest, FillsTheTablesAndPlotsWithoutScriptErrors) {
  // The dump of the DOM is written to stdout after the scripts have run, so it shows what they
  // filled in. The virtual time budget lets timers advance without waiting for real seconds.
  ASSERT_EQ(RunChromium(dir_, server_.Url(), {"--virtual-time-budget=5000", "--dump-dom"}), 0)
      << ReadAll(dir_ + "/stderr");
  const std::string dom = ReadAll(dir_ + "/stdout");
  const std::string log = ReadAll(dir_ + "/stderr");

  // The controllers, one of them down with its reason, escaped as text.
  EXPECT_NE(dom.find("<td>c1000</td><td class=\"up\">up</td><td>running</td>"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<td>c1001</td><td class=\"down\">down</td><td>failed</td>"),
            std::string::npos);
  EXPECT_NE(dom.find("PLC not found &lt;no answer to the broadcast&gt;"), std::string::npos);
  // The logger's facts and every tag, the unread one shown as "?".
  EXPECT_NE(dom.find("/opt/plant/VemtaNiloLogger.ini"), std::string::npos);
  EXPECT_NE(dom.find("<td>c1000.tank_level</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>c1000.temperature</td><td class=\"num\">"), std::string::npos);
  EXPECT_NE(dom.find("<td>c1001.flow</td><td class=\"num unread\">?</td>"), std::string::npos);

  // The first tag with a value is plotted: dygraphs drew its canvas with points.
  const size_t points = dom.find("data-points=\"");
  // Must stop the test here, since the next line computes an offset from the position.
  ASSERT_NE(points, std::string::npos) << dom;
  // 13 is the length of data-points=" and stoi stops at the closing quote. One point is expected
  // for each of the 600 rows.
  EXPECT_EQ(std::stoi(dom.substr(points + 13)), 600);
  EXPECT_NE(dom.find("<canvas"), std::string::npos);
  EXPECT_NE(dom.find("<span id=\"problem\"></span>"), std::string::npos);
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  // Chromium logs console messages to stderr with this word, so even a warning from the page fails
  // the test.
  EXPECT_EQ(log.find("CONSOLE"), std::string::npos) << log;
}

TEST_F(StatusPageBrowserTest, PlotsSeveralTagsInOnePlot) {
  const std::string url = server_.Url() + "?plot=c1000.tank_level,c1001.flow&mode=together";
  ASSERT_EQ(RunChromium(dir_, url, {"--virtual-time-budget=5000", "--dump-dom"}), 0)
      << ReadAll(dir_ + "/stderr");
  const std::string dom = ReadAll(dir_ + "/stdout");
  // One box names both tags. The count stays 600, because the two share their row times and the
  // unread flow rows still count.
  EXPECT_NE(dom.find("<div id=\"plots\" class=\"together\"><div class=\"plot-box\" "
                     "data-points=\"600\"><h3>c1000.tank_level, c1001.flow</h3>"),
            std::string::npos)
      << dom;
  EXPECT_EQ(ReadAll(dir_ + "/stderr").find("CONSOLE"), std::string::npos);
}

// make screenshots keeps a picture of the page (VNL_SCREENSHOT_DIR set).
TEST_F(StatusPageBrowserTest, Screenshot) {
  if (const char* shots = getenv("VNL_SCREENSHOT_DIR")) {
    std::filesystem::create_directories(shots);
    const std::string png = std::string(shots) + "/status-page.png";
    ASSERT_EQ(
        RunChromium(dir_, server_.Url() + "?plot=c1000.tank_level,c1000.temperature",
                    {"--virtual-time-budget=5000", "--hide-scrollbars", "--screenshot=" + png}),
        0)
        << ReadAll(dir_ + "/stderr");
    // An exit code of 0 alone does not prove that the picture was written.
    EXPECT_TRUE(std::filesystem::exists(png));
  } else {
    GTEST_SKIP() << "VNL_SCREENSHOT_DIR not set";
  }
}
