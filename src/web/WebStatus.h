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
#include "polling/ControllerPool.h"
#include "web/StatusModel.h"
#include "web/WebConfig.h"
#include "web/WebServer.h"

class IniReader;

// The [Web] section; missing keys take the defaults (a page on loopback).
WebConfig ReadWebConfig(const IniReader& ini);

// The logger's status page: the web server as [Web] asks for it, the model it
// serves (a row output of the logger), the logger's state handed in after every
// read tick, and request strings read through the controllers of the load.
// Everything but the web threads' reads runs on the logger's thread.
class WebStatus {
 public:
  // How long a request string may take before the client is told so.
  static constexpr std::chrono::milliseconds kReadTimeout{10000};
  // Request strings read at the same time; more are answered 503.
  static constexpr int kMaxReadsAtOnce = 8;

  WebStatus(ControllerPool& pool, FormatSettings settings, ProgramLog& log);
  ~WebStatus();
  WebStatus(const WebStatus&) = delete;
  WebStatus& operator=(const WebStatus&) = delete;

  // Starts, moves or stops the server when the settings changed since the last
  // call; unchanged settings keep it (and its clients) as they are.
  void Configure(const WebConfig& config);
  // Runs in the logger's list of row outputs.
  const std::shared_ptr<StatusModel>& Model() const { return model_; }
  void Publish(LoggerStatus status) { model_->SetStatus(std::move(status)); }

  // From now on request strings are refused at once; the program is ending, and
  // reads already waiting end when the pollers stop.
  void RefuseReads() { refusing_reads_ = true; }

  // The page's address with its token; empty while no server runs.
  std::string Url() const { return server_.Running() ? server_.Url() : std::string(); }

 private:
  ReadResult Read(const std::string& request, ReadFormat format);

  ControllerPool& pool_;
  const FormatSettings settings_;
  ProgramLog& log_;
  std::shared_ptr<StatusModel> model_ = std::make_shared<StatusModel>();
  std::atomic<int> reads_in_flight_{0};
  std::atomic<bool> refusing_reads_{false};
  bool configured_ = false;
  WebConfig config_;
  WebServer server_;
};
