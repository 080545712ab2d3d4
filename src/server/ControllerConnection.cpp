/*
 * Drives one controller through a chain of checks and then exchanges tag values with it, all from
 * Update. Update collects the requested tags of its NAD and loops over the states: Advance runs
 * one check and either moves on or calls SetError, and a failure leads back to the socket state.
 * In the run state the binding index makes a selection of variable copies, the client writes or
 * reads that selection, and CopyValuesToTags carries what was read back to the tags. The list
 * class at the end hands its pump hook and tick source to the connections it holds.
 */
#include "server/ControllerConnection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "protocol/AllocationDownload.h"

// The cast keeps the low 32 bits, so the count starts again at 0 after about 49.7 days. Two ticks
// must be compared by their difference, not by their size.
uint32_t SystemTickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ControllerConnection::ControllerConnection()
    : variable_list_(std::make_unique<ControllerVariableList>()),
      comm_(std::make_unique<ControllerClient>()),
      tick_source_(SystemTickCount) {}

ControllerConnection::ControllerConnection(int32_t nad) : ControllerConnection() {
  // The delegated constructor has already made comm_, which SetNAD passes the number on to.
  SetNAD(nad);
}

ControllerConnection::~ControllerConnection() {
  comm_->Close();
  write_tag_group_.ClearWithoutFreeing();
  read_tag_group_.ClearWithoutFreeing();
}

void ControllerConnection::SetNAD(int32_t Value) {
  if (Value == nad_) return;
  nad_ = Value;
  comm_->SetControllerNAD(Value);
}

void ControllerConnection::SetVariableList(std::unique_ptr<ControllerVariableList> Value) {
  // ReadALC and AssignVariablesToTags dereference the list without a test, so the pointer must not
  // become null.
  variable_list_ = Value ? std::move(Value) : std::make_unique<ControllerVariableList>();
}

void ControllerConnection::SetPassword(const std::string& Value) {
  password_ = Value;
  comm_->SetPasswordCRC(CalcStrCRC(Value, 0));
}

void ControllerConnection::SetTickSource(TickSource Source) {
  // An empty function would throw as soon as Update asks it for the tick.
  tick_source_ = Source ? std::move(Source) : TickSource(SystemTickCount);
}

std::string ControllerConnection::ErrorText() const {
  return error_reason_.empty() ? failure_text_ : failure_text_ + " (" + error_reason_ + ")";
}

std::string ControllerConnection::ProgramDate() const {
  return FormatProgramDate(comm_->TransferDate());
}

std::string FormatProgramDate(uint32_t D) {
  // Only 0 means "none": the top bit is set from the year 2044 on.
  if (D == 0) return {};
  char Text[32];
  // From the top: 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute and 5
  // of seconds halved, so the seconds are even. 0x5A8F6000 gives 45, 4, 15, 12, 0, 0 and thus
  // 2025-04-15 12:00:00.
  std::snprintf(Text, sizeof Text, "%04u-%02u-%02u %02u:%02u:%02u", (D >> 25) + 1980,
                (D >> 21) & 0x0F, (D >> 16) & 0x1F, (D >> 11) & 0x1F, (D >> 5) & 0x3F,
                (D & 0x1F) * 2);
  return Text;
}

void ControllerConnection::Advance(ConnectionState From, bool (ControllerConnection::*Check)(),
                                   ConnectionState To, const char* Msg) {
  if (program_state_ != From) return;
  // Cleared before the check, so that the reason SetError picks up belongs to this check and not
  // to an earlier one.
  comm_->Client().ClearLastError();
  if ((this->*Check)())
    program_state_ = To;
  else
    SetError(Msg);
}

// The client's reason is copied at once, because the next check clears it. The zeroed retry
// counter gives the next attempt its full number of reads.
void ControllerConnection::SetError(const std::string& Msg) {
  program_state_ = kStateError;
  failure_text_ = Msg;
  error_reason_ = comm_->LastError().text;
  last_program_check_timestamp_ = 0;
  retry_counter_ = 0;
}

// Like the checks below, it keeps its result in a flag as well as returning it, so the flags still
// show how far the attempt came after the state has moved on.
bool ControllerConnection::CheckSocket() {
  sock_ok_ = comm_->Open(comm_->EthAdapter().ID());
  return sock_ok_;
}

bool ControllerConnection::CheckController() {
  ping_ok_ = comm_->Connect();
  return ping_ok_;
}

bool ControllerConnection::CheckModel() {
  model_ok_ = comm_->CheckModel();
  return model_ok_;
}

bool ControllerConnection::CheckProgram() {
  program_ok_ = comm_->CheckCode();
  return program_ok_;
}

bool ControllerConnection::CheckAllocation() {
  alc_ok_ = ReadALC();
  return alc_ok_;
}

bool ControllerConnection::CheckPLCRun() {
  run_ok_ = comm_->CheckIfControllerIsRunning();
  return run_ok_;
}

bool ControllerConnection::Disconnect() {
  return comm_->Disconnect();
}

bool ControllerConnection::ReadVars() {
  return comm_->ReadVars(&selected_var_list_);
}

bool ControllerConnection::ReadALC() {
  selected_var_list_.Clear();
  variable_list_->Clear();
  // Also raises the index's generation, so the positions remembered in both memos are no longer
  // used as guesses.
  binding_.Reset();

  // A damaged archive or a bad line raises out of here and leaves Update.
  AllocationDownload Download(comm_->Commands());
  return Download.LoadInto(*variable_list_, nad_, false, 3) == AllocationDownload::Result::kLoaded;
}

// The index fills selected_var_list_ with copies of the matching variables, and WriteVars or
// ReadVars then works on those copies. Both groups share this list, so each call discards the
// selection before it.
void ControllerConnection::AssignVariablesToTags(TagGroup& TagGroup) {
  binding_.Assign(*variable_list_, nad_, TagGroup, selected_var_list_, MemoFor(TagGroup));
}

// Must follow AssignVariablesToTags for the same group: the values come from the current selection
// and find their tags by name and element index.
void ControllerConnection::CopyValuesToTags(TagGroup& TagGroup) {
  binding_.CopyValues(selected_var_list_, nad_, TagGroup, MemoFor(TagGroup));
}

void ControllerConnection::Update(TagGroup& TagGroup) {
  read_tag_group_.ClearWithoutFreeing();
  write_tag_group_.ClearWithoutFreeing();
  for (const auto& T : TagGroup) {
    if (!T || T->NAD() != nad_) continue;
    if (T->ReadReq()) read_tag_group_.Add(T);
    if (T->WriteReq()) write_tag_group_.Add(T);
  }
  // Without a request the controller is not contacted and the state stays as it is.
  if (read_tag_group_.Count() == 0 && write_tag_group_.Count() == 0) return;

  const uint32_t Tick = tick_source_();
  bool Done = false;
  // Counts the failures of this call. The first leads to a second attempt from the socket, the
  // second ends the call, so an absent controller cannot hold the loop.
  int Errors = 0;
  // Each pass tests the states in this order, each test seeing the state the one before
  // left, so one pass can run from the socket through to the reads.
  while (!Done) {
    if (program_state_ == kStateInit) program_state_ = kStateSocketInit;

    if (program_state_ == kStateSocketInit) {
      comm_->Client().ClearLastError();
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
      last_program_check_timestamp_ = Tick;
      // Always asked, so the client records the date it has now seen.
      const bool DateNotChanged = comm_->CheckDateNotChanged();
      // A list emptied after the socket was reopened forces the download even if the date is the
      // same.
      program_state_ =
          DateNotChanged && variable_list_->Count() > 0 ? kStateCheckPlcRun : kStateReadAlc;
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
        comm_->WriteVars(&selected_var_list_);
        // Dropping the request keeps the next Update from collecting these tags for writing again.
        for (const auto& T : write_tag_group_) T->SetWriteReq(false);
      }

      AssignVariablesToTags(read_tag_group_);
      comm_->Client().ClearLastError();
      if (ReadVars()) {
        CopyValuesToTags(read_tag_group_);
        retry_counter_ = 0;
        Done = true;
      } else {
        // The state stays at run, so the loop makes another pass. With MaxReadRetries at 3 the
        // third failure in a row becomes an error; a success in between sets the count back to 0.
        ++retry_counter_;
      }
      if (retry_counter_ >= MaxReadRetries) SetError("Cannot read values!");
    }

    // The read of this call is made; the next call begins with the date check.
    if (program_state_ == kStateRun && retry_counter_ == 0 &&
        std::abs(static_cast<int64_t>(static_cast<int32_t>(Tick - last_program_check_timestamp_))) >
            ProgramCheckInterval) {
      // The wrapping difference is read as signed, so a restart of the count does no harm: a check
      // at 0xFFFFF000 and a tick of 0x100 are 0x1100, or 4352 ms, apart, which is still below
      // 5000.
      program_state_ = kStateCheckDate;
      Done = true;
    }

    if (program_state_ == kStateError) {
      // Unbinds this NAD's tags in the caller's group, so that old values do not pass for fresh
      // ones. Other controllers' tags keep theirs.
      TagGroup.ClearVariableReferencesByNAD(nad_);
      program_state_ = kStateSocketInit;
      ++Errors;
      if (Errors > 1) {
        Done = true;
      } else {
        // Cleared only before the second attempt, so after a second failure the flags tell how far
        // that one came.
        alc_ok_ = run_ok_ = model_ok_ = program_ok_ = ping_ok_ = sock_ok_ = false;
      }
    }
  }
}

int32_t ControllerConnectionList::Add(ControllerConnectionPtr item) {
  if (item) Configure(*item);
  return SharedList<ControllerConnection>::Add(std::move(item));
}

int32_t ControllerConnectionList::AddNewControllerByNAD(int32_t nad) {
  return Add(std::make_shared<ControllerConnection>(nad));
}

ControllerConnectionPtr ControllerConnectionList::GetByNAD(int32_t NAD) const {
  for (auto It = items_.rbegin(); It != items_.rend(); ++It) {
    if (*It && (*It)->NAD() == NAD) return *It;
  }
  return nullptr;
}

void ControllerConnectionList::SetPumpHook(PumpHook Hook) {
  pump_hook_ = std::move(Hook);
  for (const auto& V : items_) {
    if (V) V->SetPumpHook(pump_hook_);
  }
}

void ControllerConnectionList::SetTickSource(TickSource Source) {
  tick_source_ = std::move(Source);
  for (const auto& V : items_) {
    // An empty source is passed on too, and the connection then returns to the system tick count.
    if (V) V->SetTickSource(tick_source_);
  }
}

void ControllerConnectionList::Configure(ControllerConnection& Item) const {
  if (pump_hook_) Item.SetPumpHook(pump_hook_);
  if (tick_source_) Item.SetTickSource(tick_source_);
}
