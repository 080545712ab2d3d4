/*
 * Runs the status page as an output of the logger. Configure with an ini only stores the settings;
 * Open applies them, which starts, moves or stops the server, and then gives the model its
 * columns. Write and ShowStatus fill that model for the web threads to serve, while Read answers
 * request strings on those threads, guarded by an atomic flag and an atomic counter.
 */
#include "web/WebStatus.h"

#include "config/IniReader.h"
#include "polling/RequestReader.h"

WebConfig ReadWebConfig(const IniReader& ini) {
  WebConfig config;
  config.listen =
      std::string(TrimBlanks(ini.ReadString("Web", "Listen", WebConfig::kDefaultListen)));
  config.token = std::string(TrimBlanks(ini.ReadString("Web", "Token", "")));
  return config;
}

// server_ is the last member, so the model it refers to and the counter Read uses are built before
// it and destroyed after it.
WebStatus::WebStatus(ControllerPool& pool, FormatSettings settings, ProgramLog& log)
    : pool_(pool),
      settings_(std::move(settings)),
      log_(log),
      server_(model_, [this](const std::string& request, ReadFormat format) {
        return Read(request, format);
      }) {}

WebStatus::~WebStatus() {
  // The web threads end before the pool they read through can go.
  server_.Stop();
}

void WebStatus::Configure(const IniReader& ini) {
  next_config_ = ReadWebConfig(ini);
}

void WebStatus::Open(std::shared_ptr<const RowColumns> columns) {
  if (next_config_) Configure(*next_config_);
  next_config_.reset();
  model_.Open(std::move(columns));
}

WriteResult WebStatus::Write(const Row& row) {
  model_.Write(row);
  return WriteResult::Written();
}

void WebStatus::ShowStatus(const LoggerStatus& status) {
  try {
    model_.SetStatus(status);
  } catch (const std::exception& e) {
    log_.Write(std::string("status page: ") + e.what());
  }
}

void WebStatus::AddStatus(LoggerStatus& status, int64_t /*rows_written*/) const {
  status.status_page_url = Url();
}

void WebStatus::Configure(const WebConfig& config) {
  if (configured_ && config.listen == config_.listen && config.token == config_.token) return;
  configured_ = true;
  config_ = config;
  server_.Stop();
  if (config.listen.empty()) return;
  const ListenSetting listen = ParseListenAddress(config.listen);
  if (!listen.address) {
    log_.Write(listen.problem->Text() + "; logging goes on without the status page",
               Severity::kError);
    return;
  }
  const ListenAddress& address = *listen.address;
  std::string error;
  if (!server_.Start(address, config.token, error)) {
    log_.Write("status page: " + error + "; logging goes on without it", Severity::kError);
    return;
  }
  // Never the token: the program log is no place for a secret.
  log_.Write("status page: http://" + address.host + ":" + std::to_string(server_.Port()) + "/" +
                 (config.token.empty() ? "" : " (Token needed)"),
             Severity::kInfo);
  if (!address.loopback && config.token.empty()) {
    log_.Write(
        "status page: " + address.host + ":" + std::to_string(server_.Port()) +
            " is reachable from other machines and [Web] sets no Token; anyone there can read "
            "the values",
        Severity::kWarning);
  }
}

ReadResult WebStatus::Read(const std::string& request, ReadFormat format) {
  if (refusing_reads_) return {false, "the logger is stopping", 503};
  // Each read holds a web thread until its controllers answer; a flood of them
  // must leave threads for the page.
  struct InFlight {
    std::atomic<int>& count;
    ~InFlight() { count.fetch_sub(1); }
  } in_flight{reads_in_flight_};
  // fetch_add returns the count before this read: the eighth sees 7 and goes on, the ninth sees 8
  // and is refused. A refused read has counted itself too, and in_flight takes that back on
  // return.
  if (reads_in_flight_.fetch_add(1) >= kMaxReadsAtOnce) {
    return {false, "too many request strings at once; try again", 503};
  }
  // Indexed by the value of ReadFormat, so the order must stay that of the enum: text, HTML, XML.
  static constexpr AnswerFormat kFormats[] = {kAnswerText, kAnswerHtml, kAnswerXml};
  const RequestAnswer answer = ReadRequestString(pool_, request, kFormats[static_cast<int>(format)],
                                                 settings_, kReadTimeout);
  switch (answer.outcome) {
    case RequestAnswer::Outcome::kAnswered:
      return {true, answer.text, 200};
    case RequestAnswer::Outcome::kNoTag:
      return {false, answer.text, 404};
    // WebServer already answers 403 to a request with "=", so this is a second check behind it.
    case RequestAnswer::Outcome::kWrites:
      return {false, "read only: " + answer.text + "; nothing was written", 403};
    case RequestAnswer::Outcome::kTimedOut:
      return {false, answer.text, 504};
  }
  return {false, "no answer", 500};
}
