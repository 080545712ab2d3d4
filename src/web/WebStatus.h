#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/LoggerStatus.h"
#include "logger/ProgramLog.h"
#include "model/FormatSettings.h"
#include "output/RowOutput.h"
#include "polling/ControllerPool.h"
#include "web/StatusModel.h"
#include "web/WebConfig.h"
#include "web/WebServer.h"

// The [Web] section; missing keys take the defaults (a page on loopback).
WebConfig ReadWebConfig(const IniReader& ini);

// The logger's status page as an output of its rows: the web server as [Web]
// asks for it, the model it serves (fed with the rows and the logger's status),
// and request strings read through the controllers of the load. Everything but
// the web threads' reads runs on the logger's thread.
class WebStatus : public RowOutput {
 public:
  // How long a request string may take before the client is told so.
  static constexpr std::chrono::milliseconds kReadTimeout{10000};
  // Request strings read at the same time; more are answered 503.
  static constexpr int kMaxReadsAtOnce = 8;

  WebStatus(ControllerPool& pool, FormatSettings settings, ProgramLog& log);
  ~WebStatus() override;
  WebStatus(const WebStatus&) = delete;
  WebStatus& operator=(const WebStatus&) = delete;

  // Reads [Web]; the server follows it from Open on, so that its address in
  // the program log comes after the load's summary.
  void Configure(const IniReader& ini) override;
  void Open(std::shared_ptr<const RowColumns> columns) override;
  WriteResult Write(const Row& row) override;
  void ShowStatus(const LoggerStatus& status) override;
  // The page's address.
  void AddStatus(LoggerStatus& status, int64_t rows_written) const override;
  // From now on request strings are refused at once; the program is ending, and
  // reads already waiting end when the pollers stop.
  void Close() override { refusing_reads_ = true; }

  // Starts, moves or stops the server when the settings changed since the last
  // call; unchanged settings keep it (and its clients) as they are.
  void Configure(const WebConfig& config);

  // The page's address with its token; empty while no server runs.
  std::string Url() const { return server_.Running() ? server_.Url() : std::string(); }

 private:
  ReadResult Read(const std::string& request, ReadFormat format);

  ControllerPool& pool_;
  const FormatSettings settings_;
  ProgramLog& log_;
  StatusModel model_;
  std::optional<WebConfig> next_config_;  // read by the last load, not yet applied
  std::atomic<int> reads_in_flight_{0};
  std::atomic<bool> refusing_reads_{false};
  bool configured_ = false;
  WebConfig config_;
  WebServer server_;
};
