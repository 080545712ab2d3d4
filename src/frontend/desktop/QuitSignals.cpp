#include "frontend/desktop/QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
// The self-pipe: the handler may only write, the event loop reads.
int g_pipe[2] = {-1, -1};

}  // namespace

void QuitSignals::Handler(int signal) {
  const int saved = errno;
  const char c = static_cast<char>(signal);
  // A full pipe already holds a request; nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t n = write(g_pipe[1], &c, 1);
  errno = saved;
}

QuitSignals::QuitSignals(std::function<void()> on_quit, QObject* parent)
    : QObject(parent), on_quit_(std::move(on_quit)) {
  if (g_pipe[0] >= 0 || pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buf[16];
    while (read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    if (on_quit_) on_quit_();
  });
  struct sigaction sa {};
  sa.sa_handler = &QuitSignals::Handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &old_[i]);
}

QuitSignals::~QuitSignals() {
  if (notifier_ == nullptr) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  delete notifier_;
  close(g_pipe[0]);
  close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}
