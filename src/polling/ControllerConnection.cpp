/*
 * Keeps one controller connected and moves values between it and the tags of its NAD. Update
 * collects the tags with pending requests, then loops over the connection states until a read
 * succeeds or a second error ends the call. The Check methods run one step, record its outcome in
 * a flag and leave the state change to Advance or Update. The state outlives the call, so a
 * healthy connection resumes at the run state or the date check. Reads and writes share
 * selected_var_list_, which AssignVariablesToTags has to fill first.
 */
#include "polling/ControllerConnection.h"

#include <cstdio>
#include <cstdlib>

#include "protocol/AllocationDownload.h"

ControllerConnection::ControllerConnection()
    : variable_list_(std::make_unique<ControllerVariableList>()), tick_source_(TickCount) {}

ControllerConnection::ControllerConnection(int32_t nad) : ControllerConnection() {
  SetNAD(nad);
}

ControllerConnection::~ControllerConnection() {
  client_.Close();
  write_tag_group_.ClearWithoutFreeing();
  read_tag_group_.ClearWithoutFreeing();
}

void ControllerConnection::SetNAD(int32_t value) {
  if (value == nad_) return;
  nad_ = value;
  client_.SetControllerNad(value);
}

void ControllerConnection::SetPassword(const std::string& value) {
  password_ = value;
  client_.SetPasswordCrc(CalcStrCRC(value, 0));
}

void ControllerConnection::SetTickSource(TickSource source) {
  // An empty source falls back to TickCount, because Update calls tick_source_ unchecked and an
  // empty std::function would throw.
  tick_source_ = source ? std::move(source) : TickSource(TickCount);
}

std::string ControllerConnection::ErrorText() const {
  return error_reason_.empty() ? failure_text_ : failure_text_ + " (" + error_reason_ + ")";
}

std::string ControllerConnection::ProgramDate() const {
  return FormatProgramDate(commands_.TransferDate());
}

std::string FormatProgramDate(uint32_t d) {
  // Only 0 means "none": the top bit is set from the year 2044 on.
  if (d == 0) return {};
  char text[32];
  // Seconds are stored halved, so odd ones cannot appear: 0x58CF63C5 gives 2024-06-15 12:30:10,
  // its low five bits being 5.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (d >> 25) + 1980,
                (d >> 21) & 0x0F, (d >> 16) & 0x1F, (d >> 11) & 0x1F, (d >> 5) & 0x3F,
                (d & 0x1F) * 2);
  return text;
}

void ControllerConnection::Advance(ConnectionState from, bool (ControllerConnection::*check)(),
                                   ConnectionState to, const char* msg) {
  if (program_state_ != from) return;
  // Cleared before the check so that SetError picks up a reason from this step, not one left by an
  // earlier exchange.
  client_.ClearLastError();
  if ((this->*check)())
    program_state_ = to;
  else
    SetError(msg);
}

void ControllerConnection::SetError(const std::string& msg) {
  program_state_ = kStateError;
  failure_text_ = msg;
  error_reason_ = client_.LastError().text;
  last_program_check_timestamp_ = 0;
  retry_counter_ = 0;
}

void ControllerConnection::SetEthAdapterID(const std::string& value) {
  std::string query_error;
  // A failure without query_error touches nothing; one with it parks the identifier, which
  // EthAdapterID then returns and CheckSocket passes to Open.
  if (client_.Adapter().SetByID(value, &query_error))
    pending_adapter_id_.clear();
  else if (!query_error.empty())
    pending_adapter_id_ = value;
}

bool ControllerConnection::CheckSocket() {
  sock_ok_ = client_.Open(EthAdapterID());
  if (sock_ok_) pending_adapter_id_.clear();
  return sock_ok_;
}

bool ControllerConnection::CheckController() {
  ping_ok_ = commands_.Connect();
  return ping_ok_;
}

std::string ControllerConnection::PingOnce() {
  const int32_t retries = client_.Retries();
  // Retries are off for this ping only; the saved count goes back before the result is looked at.
  // program_state_ stays untouched, though the socket and ping flags change.
  client_.SetRetries(0);
  client_.ClearLastError();
  const bool socket_ok = CheckSocket();
  const bool answered = socket_ok && CheckController();
  client_.SetRetries(retries);
  if (answered) return {};
  std::string text = socket_ok ? "PLC not responding!" : "Cannot open socket!";
  const std::string& reason = client_.LastError().text;
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

bool ControllerConnection::CheckModel() {
  model_ok_ = commands_.CheckModel();
  return model_ok_;
}

bool ControllerConnection::CheckProgram() {
  program_ok_ = commands_.CheckCode();
  return program_ok_;
}

bool ControllerConnection::CheckAllocation() {
  alc_ok_ = ReadALC();
  // ControllerPoller compares this count with the last one it saw to decide whether to check its
  // tags again.
  if (alc_ok_) ++allocation_loads_;
  return alc_ok_;
}

bool ControllerConnection::CheckPLCRun() {
  run_ok_ = commands_.CheckRunning();
  return run_ok_;
}

bool ControllerConnection::Disconnect() {
  return client_.Disconnect();
}

bool ControllerConnection::ReadVars() {
  return commands_.ReadVars(&selected_var_list_);
}

bool ControllerConnection::ReadALC() {
  // Selection, list and binding are emptied before the download, so nothing of the previous
  // program stays bound if it fails.
  selected_var_list_.Clear();
  variable_list_->Clear();
  binding_.Reset();

  // A damaged archive or a bad line raises out of here and leaves Update.
  AllocationDownload download(commands_);
  return download.LoadInto(*variable_list_, nad_, false, 3) == AllocationDownload::Result::kLoaded;
}

void ControllerConnection::AssignVariablesToTags(TagGroup& tag_group) {
  // MemoFor goes by address: only write_tag_group_ gets the write memo, and a caller's own group
  // shares the read memo.
  binding_.Assign(*variable_list_, nad_, tag_group, selected_var_list_, MemoFor(tag_group));
}

void ControllerConnection::CopyValuesToTags(TagGroup& tag_group) {
  binding_.CopyValues(selected_var_list_, nad_, tag_group, MemoFor(tag_group));
}

void ControllerConnection::Update(TagGroup& tag_group) {
  read_tag_group_.ClearWithoutFreeing();
  write_tag_group_.ClearWithoutFreeing();
  for (const auto& t : tag_group) {
    if (!t || t->NAD() != nad_) continue;
    if (t->ReadReq()) read_tag_group_.Add(t);
    // A tag with both requests lands in both groups, so it is written first and then read back.
    if (t->WriteReq()) write_tag_group_.Add(t);
  }
  if (read_tag_group_.Count() == 0 && write_tag_group_.Count() == 0) return;

  const uint32_t tick = tick_source_();
  bool done = false;
  int errors = 0;
  // Each pass tests the states in this order, each test seeing the state the one before
  // left, so one pass can run from the socket through to the reads.
  while (!done) {
    if (program_state_ == kStateInit) program_state_ = kStateSocketInit;

    if (program_state_ == kStateSocketInit) {
      client_.ClearLastError();
      if (CheckSocket()) {
        // A reopened socket may face another controller: download the allocation again.
        variable_list_->Clear();
        program_state_ = kStateConnect;
      } else {
        SetError("Cannot open socket!");
      }
    }

    Advance(kStateConnect, &ControllerConnection::CheckController, kStateCheckModel,
            "PLC not responding!");
    Advance(kStateCheckModel, &ControllerConnection::CheckModel, kStateCheckCode,
            "PLC model not supported!");
    Advance(kStateCheckCode, &ControllerConnection::CheckProgram, kStateCheckDate,
            "PLC has no program!");

    if (program_state_ == kStateCheckDate) {
      last_program_check_timestamp_ = tick;
      // Always asked, so the client records the date it has now seen.
      const bool date_not_changed = commands_.CheckDateNotChanged();
      // The socket step empties the list, so after a reconnect even an unchanged date leads to a
      // download.
      program_state_ =
          date_not_changed && variable_list_->Count() > 0 ? kStateCheckPlcRun : kStateReadAlc;
    }

    Advance(kStateReadAlc, &ControllerConnection::CheckAllocation, kStateCheckPlcRun,
            "ALC data not found!");
    Advance(kStateCheckPlcRun, &ControllerConnection::CheckPLCRun, kStateRun, "PLC not running!");

    if (program_state_ == kStateRun) {
      // A write tag whose text was not taken sends the value its variable already has;
      // whether the write arrived is not looked at. Without write tags there is nothing to
      // send (the selection made for the reads replaces this one anyway).
      if (write_tag_group_.Count() > 0) {
        AssignVariablesToTags(write_tag_group_);
        commands_.WriteVars(&selected_var_list_);
        // Keeps the next Update from collecting the tag again. The write group itself stays
        // filled, so a pass repeated after a failed read sends the values once more.
        for (const auto& t : write_tag_group_) t->SetWriteReq(false);
      }

      AssignVariablesToTags(read_tag_group_);
      client_.ClearLastError();
      if (ReadVars()) {
        CopyValuesToTags(read_tag_group_);
        retry_counter_ = 0;
        done = true;
      } else {
        ++retry_counter_;
      }
      // Failures one and two stay in the run state and loop again; the third becomes an error, and
      // SetError sets the counter back to 0.
      if (retry_counter_ >= kMaxReadRetries) SetError("Cannot read values!");
    }

    // The read of this call is made; the next call begins with the date check.
    if (program_state_ == kStateRun && retry_counter_ == 0 &&
        std::abs(static_cast<int64_t>(static_cast<int32_t>(tick - last_program_check_timestamp_))) >
            kProgramCheckInterval) {
      // The wrapping difference survives a clock overflow: a stamp of 0xFFFFFC00 and a tick of
      // 0x1000 are 5120 ms apart, which is over 5000.
      program_state_ = kStateCheckDate;
      done = true;
    }

    if (program_state_ == kStateError) {
      // Works on the caller's whole group, so tags of this NAD without a request lose their
      // variable too and show no outdated value.
      tag_group.ClearVariableReferencesByNAD(nad_);
      program_state_ = kStateSocketInit;
      ++errors;
      // The first error earns one fresh start from the socket within the same call. The second
      // ends the call and keeps the flags, which then show how far that attempt came: for a silent
      // controller the socket flag is set and the ping flag is not.
      if (errors > 1) {
        done = true;
      } else {
        alc_ok_ = run_ok_ = model_ok_ = program_ok_ = ping_ok_ = sock_ok_ = false;
      }
    }
  }
}
