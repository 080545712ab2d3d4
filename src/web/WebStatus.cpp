#include "web/WebStatus.h"

#include <ctime>

#include "config/IniReader.h"
#include "model/LocalDateTime.h"
#include "polling/RequestReader.h"

WebConfig ReadWebConfig(const IniReader& ini) {
  WebConfig config;
  config.listen = std::string(TrimBlanks(ini.ReadString("Web", "Listen", WebConfig::kDefaultListen)));
  config.token = std::string(TrimBlanks(ini.ReadString("Web", "Token", "")));
  return config;
}

ControllerHealth HealthOf(const ControllerStatus& status) {
  ControllerHealth h;
  h.nad = status.nad;
  switch (status.state) {
    case ControllerState::kRunning:
      h.state = "running";
      break;
    case ControllerState::kDown:
      h.state = "failed";
      break;
    case ControllerState::kUnknown:
      h.state = "not asked yet";
      break;
  }
  h.up = status.state == ControllerState::kRunning;
  h.last_error = status.last_error;
  if (status.last_good_answer != std::chrono::system_clock::time_point{}) {
    const auto since_epoch = status.last_good_answer.time_since_epoch();
    timespec moment{};
    moment.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    moment.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                     1'000'000'000;
    h.last_good_answer = LocalDateTimeFromTimespec(moment);
    h.last_good_answer_unix_millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  }
  if (status.round_trip_us >= 0) h.round_trip_seconds = status.round_trip_us / 1e6;
  h.reads = static_cast<int64_t>(status.reads);
  h.read_errors = static_cast<int64_t>(status.read_errors);
  h.exchanges = static_cast<int64_t>(status.exchanges);
  h.skipped_jobs = static_cast<int64_t>(status.skipped_jobs);
  return h;
}

WebStatus::WebStatus(ControllerPool& pool, FormatSettings settings, LogFn log)
    : pool_(pool),
      settings_(std::move(settings)),
      log_(std::move(log)),
      server_(*model_, [this](const std::string& request, ReadFormat format) {
        return Read(request, format);
      }) {}

WebStatus::~WebStatus() {
  // The web threads end before the pool they read through can go.
  server_.Stop();
}

void WebStatus::Configure(const WebConfig& config) {
  if (configured_ && config.listen == config_.listen && config.token == config_.token) return;
  configured_ = true;
  config_ = config;
  server_.Stop();
  if (config.listen.empty()) return;
  std::string error;
  const std::optional<ListenAddress> address = ParseListenAddress(config.listen, error);
  if (!address) {
    log_("[Web] Listen=" + config.listen + ": " + error + "; logging goes on without the status page",
         Severity::kError);
    return;
  }
  if (!server_.Start(*address, config.token, error)) {
    log_("status page: " + error + "; logging goes on without it", Severity::kError);
    return;
  }
  // Never the token: the program log is no place for a secret.
  log_("status page: http://" + address->host + ":" + std::to_string(server_.Port()) + "/" +
           (config.token.empty() ? "" : " (Token needed)"),
       Severity::kInfo);
  if (!address->loopback && config.token.empty()) {
    log_("status page: " + address->host + ":" + std::to_string(server_.Port()) +
             " is reachable from other machines and [Web] sets no Token; anyone there can read "
             "the values",
         Severity::kWarning);
  }
}

void WebStatus::Publish(LoggerFacts facts, const std::vector<ControllerStatus>& controllers,
                        std::optional<MqttStatus> mqtt) {
  std::vector<ControllerHealth> health;
  health.reserve(controllers.size());
  for (const ControllerStatus& c : controllers) health.push_back(HealthOf(c));
  model_->SetControllers(std::move(health));
  model_->SetLogger(std::move(facts));
  model_->SetMqtt(std::move(mqtt));
}

ReadResult WebStatus::Read(const std::string& request, ReadFormat format) {
  if (refusing_reads_) return {false, "the logger is stopping", 503};
  // Each read holds a web thread until its controllers answer; a flood of them
  // must leave threads for the page.
  struct InFlight {
    std::atomic<int>& count;
    ~InFlight() { count.fetch_sub(1); }
  } in_flight{reads_in_flight_};
  if (reads_in_flight_.fetch_add(1) >= kMaxReadsAtOnce) {
    return {false, "too many request strings at once; try again", 503};
  }
  static constexpr AnswerFormat kFormats[] = {kAnswerText, kAnswerHtml, kAnswerXml};
  const RequestAnswer answer = ReadRequestString(
      pool_, request, kFormats[static_cast<int>(format)], settings_, kReadTimeout);
  switch (answer.outcome) {
    case RequestAnswer::Outcome::kAnswered:
      return {true, answer.text, 200};
    case RequestAnswer::Outcome::kNoTag:
      return {false, answer.text, 404};
    case RequestAnswer::Outcome::kWrites:
      return {false, "read only: " + answer.text + "; nothing was written", 403};
    case RequestAnswer::Outcome::kTimedOut:
      return {false, answer.text, 504};
  }
  return {false, "no answer", 500};
}
