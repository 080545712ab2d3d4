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
#include "model/SharedList.h"
#include "model/Tag.h"
#include "protocol/ControllerClient.h"
#include "server/BindingIndex.h"

enum TProgramState : uint8_t {
  psInit,
  psSocketInit,
  psConnect,
  psCheckModel,
  psCheckCode,
  psReadAlc,
  psCheckPLCRun,
  psSendParam,  // no transition enters it
  psRun,
  psCheckDate,
  psError
};

// Milliseconds of a monotonic clock as a wrapping 32-bit count.
using TTickSource = std::function<uint32_t()>;
uint32_t SystemTickCount();

// A program transfer date (a file date: date word above the time word) as
// yyyy-mm-dd hh:mm:ss; empty for 0, which stands for no date.
std::string FormatProgramDate(uint32_t TransferDate);

class TVemta {
 public:
  // Time after the last date check from which a read is followed by a new date check.
  static constexpr int32_t ProgramCheckInterval = 5000;
  // Failed reads in a row that count as an error of the connection.
  static constexpr int32_t MaxReadRetries = 3;

  TVemta();
  explicit TVemta(int32_t aNAD);
  virtual ~TVemta();
  TVemta(const TVemta&) = delete;
  TVemta& operator=(const TVemta&) = delete;

  // Serves the tags of this NAD in GadgetVarList (pending writes first, then reads) and
  // advances the state as far as needed. Every served tag ends bound to a variable holding
  // the value just read, or unbound. An allocation text that cannot be read raises
  // EAlcParseError (a damaged archive EZipFileError) out of here; the state then stays
  // psReadAlc, so the next call downloads again.
  void Update(TGadgetVarList& GadgetVarList);
  void AssignVemtaVarsToGadgetVars(TGadgetVarList& GadgetVarList);
  void CopyValuesToGadgetVars(TGadgetVarList& GadgetVarList);
  bool ReadALC();
  bool ReadVars();

  bool CheckSocket();
  bool CheckVemta();
  bool CheckModel();
  bool CheckProgram();
  bool CheckAllocation();
  bool CheckPLCRun();
  bool Disconnect();

  int32_t NAD() const { return fNAD; }
  void SetNAD(int32_t Value);
  const std::string& IP() const { return fComm->VemtaIP(); }
  void SetIP(const std::string& Value) { fComm->SetVemtaStaticIP(Value); }
  int32_t Port() const { return fComm->VemtaPort(); }
  void SetPort(int32_t Value) { fComm->SetVemtaPort(Value); }
  bool DirectConnection() const { return fComm->DirectConnection(); }
  void SetDirectConnection(bool Value) { fComm->SetDirectConnection(Value); }
  // Changing the list in place is allowed; the binding notices it.
  TVemtaVarList& VemtaVarList() { return *fVemtaVarList; }
  const TVemtaVarList& VemtaVarList() const { return *fVemtaVarList; }
  // nullptr stands for an empty list.
  void SetVemtaVarList(std::unique_ptr<TVemtaVarList> Value);
  std::string EthAdapterID() const { return fComm->EthAdapter().ID(); }
  // An unknown identifier leaves the adapter as it was.
  void SetEthAdapterID(const std::string& Value) { fComm->EthAdapter().SetByID(Value); }

  bool RunOK() const { return fRunOK; }
  bool AlcOK() const { return fAlcOK; }
  bool ProgramOK() const { return fProgramOK; }
  bool ModelOK() const { return fModelOK; }
  bool PingOK() const { return fPingOK; }
  bool SockOK() const { return fSockOK; }

  // The program's transfer date as yyyy-mm-dd hh:mm:ss; empty while there is none.
  std::string ProgramDate() const;
  const std::string& Password() const { return fPassword; }
  void SetPassword(const std::string& Value);

  TProgramState ProgramState() const { return fProgramState; }
  // The last failure's text; a later success does not clear it.
  const std::string& ErrorS() const { return fErrorS; }
  // Keeps the text of an error that left Update (a broken allocation text) as the
  // connection's last error, so that whoever drops the error can still say why the
  // tags stayed unread. The state is left as the error left it.
  void NoteRaisedError(const std::string& Msg) {
    fErrorS = Msg;
    fErrorReason.clear();
  }
  // Why the last failure happened, as the protocol client saw it (a time-out, a refusal,
  // the system's reason for a socket error); empty where there is none to tell.
  const std::string& ErrorReason() const { return fErrorReason; }
  // The last failure's text with its reason in brackets, as the program log shows it.
  std::string ErrorText() const;
  const TVemtaVarList& SelectedVarList() const { return fSelectedVarList; }
  uint32_t LastProgramCheckTimestamp() const { return fLastProgramCheckTimestamp; }
  int32_t RetryCounter() const { return fRetryCounter; }

  // The protocol client, for its settings (WaitTime, NoRetires, ...).
  TCommunicator& Comm() { return *fComm; }
  // Run by every wait for an answer, at least once a millisecond.
  void SetPumpHook(TPumpHook Hook) { fComm->SetPumpHook(std::move(Hook)); }
  // Clock of the program re-check; the system's tick count unless set.
  void SetTickSource(TTickSource Source);

 private:
  // In state From: Check decides between To and the error Msg.
  void Advance(TProgramState From, bool (TVemta::*Check)(), TProgramState To, const char* Msg);
  void SetError(const std::string& Msg);

  int32_t fNAD = -1;
  std::unique_ptr<TVemtaVarList> fVemtaVarList;
  TVemtaVarList fSelectedVarList;
  TGadgetVarList fWriteGadgetVarList;
  TGadgetVarList fReadGadgetVarList;
  uint32_t fLastProgramCheckTimestamp = 0;
  int32_t fRetryCounter = 0;
  TProgramState fProgramState = psInit;
  bool fAlcOK = false;
  bool fRunOK = false;
  bool fModelOK = false;
  bool fProgramOK = false;
  bool fPingOK = false;
  bool fSockOK = false;
  std::string fPassword;
  std::unique_ptr<TCommunicator> fComm;
  std::string fErrorS;
  std::string fErrorReason;
  TTickSource fTickSource;
  TBindingIndex fBinding;
  // The write and the read list are bound in turn at every update; each keeps its memo.
  TBindingIndex::TMemo fWriteMemo;
  TBindingIndex::TMemo fReadMemo;
  TBindingIndex::TMemo& MemoFor(const TGadgetVarList& List) {
    return &List == &fWriteGadgetVarList ? fWriteMemo : fReadMemo;
  }
};

using TVemtaPtr = std::shared_ptr<TVemta>;

// The connections of a server. Settings given to the list (pump hook, tick source) reach
// every connection in it, also those added later.
class TVemtaList : public TSharedList<TVemta> {
 public:
  TVemtaList() = default;

  using TSharedList<TVemta>::Items;
  int32_t Add(TVemtaPtr AItem);
  // Appends a new connection for ANAD, even when one with that NAD exists.
  int32_t AddNewVemtaByNAD(int32_t ANAD);
  // The last connection with that NAD, or nullptr.
  TVemtaPtr GetByNAD(int32_t NAD) const;
  TVemtaPtr Items(int32_t Index) const { return GetItem(Index); }

  void SetPumpHook(TPumpHook Hook);
  void SetTickSource(TTickSource Source);

 private:
  void Configure(TVemta& Item) const;

  TPumpHook fPumpHook;
  TTickSource fTickSource;
};
