#pragma once

// One connection per controller: it brings its controller from first contact (socket,
// ping, model, program) through the download of the allocation archive to reads and
// writes of the tags of its NAD, notices a new program by its transfer date and starts
// again from the socket after any failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/ControllerVariable.h"
#include "model/Tag.h"
#include "model/Time.h"
#include "polling/BindingIndex.h"
#include "protocol/ControllerCommands.h"
#include "protocol/QLinkClient.h"

enum ConnectionState : uint8_t {
  kStateInit,
  kStateSocketInit,
  kStateConnect,
  kStateCheckModel,
  kStateCheckCode,
  kStateReadAlc,
  kStateCheckPlcRun,
  kStateSendParam,  // no transition enters it
  kStateRun,
  kStateCheckDate,
  kStateError
};

// Milliseconds of a monotonic clock as a wrapping 32-bit count.
using TickSource = std::function<uint32_t()>;

// A program transfer date (a file date: date word above the time word) as
// yyyy-mm-dd hh:mm:ss; empty for 0, which stands for no date.
std::string FormatProgramDate(uint32_t transfer_date);

class ControllerConnection {
 public:
  // Time after the last date check from which a read is followed by a new date check.
  static constexpr int32_t kProgramCheckInterval = 5000;
  // Failed reads in a row that count as an error of the connection.
  static constexpr int32_t kMaxReadRetries = 3;

  ControllerConnection();
  explicit ControllerConnection(int32_t nad);
  virtual ~ControllerConnection();
  ControllerConnection(const ControllerConnection&) = delete;
  ControllerConnection& operator=(const ControllerConnection&) = delete;

  // Serves the tags of this NAD in TagGroup (pending writes first, then reads) and
  // advances the state as far as needed. Every served tag ends bound to a variable holding
  // the value just read, or unbound. An allocation text that cannot be read raises
  // AlcParseError (a damaged archive ZipFileError) out of here; the state then stays
  // kStateReadAlc, so the next call downloads again.
  void Update(TagGroup& tag_group);
  void AssignVariablesToTags(TagGroup& tag_group);
  void CopyValuesToTags(TagGroup& tag_group);
  bool ReadALC();
  bool ReadVars();

  bool CheckSocket();
  bool CheckController();
  // One ping without retries, as a controller that is away is probed: a controller that
  // is away costs one wait time, and the first answer brings it back. Empty when it
  // answered; else the text of the step that failed, with the client's reason.
  std::string PingOnce();
  bool CheckModel();
  bool CheckProgram();
  bool CheckAllocation();
  bool CheckPLCRun();
  bool Disconnect();

  int32_t NAD() const { return nad_; }
  void SetNAD(int32_t value);
  const std::string& IP() const { return client_.ControllerIp(); }
  void SetIP(const std::string& value) { client_.SetStaticAddress(value); }
  int32_t Port() const { return client_.ControllerPort(); }
  void SetPort(int32_t value) { client_.SetControllerPort(value); }
  // Changing the list in place is allowed; the binding notices it.
  ControllerVariableList& VariableList() { return *variable_list_; }
  const ControllerVariableList& VariableList() const { return *variable_list_; }
  std::string EthAdapterID() const {
    return pending_adapter_id_.empty() ? client_.Adapter().ID() : pending_adapter_id_;
  }
  // An unknown identifier leaves the adapter as it was. One the system could not be asked
  // about (no descriptor left, say) is looked up again by the next socket init, whose
  // failure then gives the system's reason.
  void SetEthAdapterID(const std::string& value);

  bool RunOK() const { return run_ok_; }
  bool AlcOK() const { return alc_ok_; }
  bool ProgramOK() const { return program_ok_; }
  bool ModelOK() const { return model_ok_; }
  bool PingOK() const { return ping_ok_; }
  bool SockOK() const { return sock_ok_; }

  // The program's transfer date as yyyy-mm-dd hh:mm:ss; empty while there is none.
  std::string ProgramDate() const;
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value);

  ConnectionState ProgramState() const { return program_state_; }
  // The last failure's text; a later success does not clear it.
  const std::string& FailureText() const { return failure_text_; }
  // Keeps the text of an error that left Update (a broken allocation text) as the
  // connection's last error, so that whoever drops the error can still say why the
  // tags stayed unread. The state is left as the error left it.
  void NoteRaisedError(const std::string& msg) {
    failure_text_ = msg;
    error_reason_.clear();
  }
  // Why the last failure happened, as the protocol client saw it (a time-out, a refusal,
  // the system's reason for a socket error); empty where there is none to tell.
  const std::string& ErrorReason() const { return error_reason_; }
  // The last failure's text with its reason in brackets, as the program log shows it.
  std::string ErrorText() const;
  const ControllerVariableList& SelectedVarList() const { return selected_var_list_; }
  // Counts the allocation downloads that gave a variable list: a new list to bind to.
  int64_t AllocationLoads() const { return allocation_loads_; }
  uint32_t LastProgramCheckTimestamp() const { return last_program_check_timestamp_; }
  int32_t RetryCounter() const { return retry_counter_; }

  // The exchange with the controller, for its settings (wait time, retries, ...) and events.
  QLinkClient& Client() { return client_; }
  // Clock of the program re-check; the system's tick count unless set.
  void SetTickSource(TickSource source);

 private:
  // In state From: Check decides between To and the error Msg.
  void Advance(ConnectionState from, bool (ControllerConnection::*check)(), ConnectionState to,
               const char* msg);
  void SetError(const std::string& msg);

  int32_t nad_ = -1;
  std::unique_ptr<ControllerVariableList> variable_list_;
  ControllerVariableList selected_var_list_;
  TagGroup write_tag_group_;
  TagGroup read_tag_group_;
  uint32_t last_program_check_timestamp_ = 0;
  int32_t retry_counter_ = 0;
  int64_t allocation_loads_ = 0;
  ConnectionState program_state_ = kStateInit;
  bool alc_ok_ = false;
  bool run_ok_ = false;
  bool model_ok_ = false;
  bool program_ok_ = false;
  bool ping_ok_ = false;
  bool sock_ok_ = false;
  std::string password_;
  std::string pending_adapter_id_;  // asked for while the system could not list its adapters
  QLinkClient client_;
  ControllerCommands commands_{client_};
  std::string failure_text_;
  std::string error_reason_;
  TickSource tick_source_;
  BindingIndex binding_;
  // The write and the read list are bound in turn at every update; each keeps its memo.
  BindingIndex::Memo write_memo_;
  BindingIndex::Memo read_memo_;
  BindingIndex::Memo& MemoFor(const TagGroup& list) {
    return &list == &write_tag_group_ ? write_memo_ : read_memo_;
  }
};
