#include "server/ControllerConnection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "protocol/AllocationDownload.h"

uint32_t SystemTickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TVemta::TVemta()
    : fVemtaVarList(std::make_unique<TVemtaVarList>()),
      fComm(std::make_unique<TCommunicator>()),
      fTickSource(SystemTickCount) {}

TVemta::TVemta(int32_t aNAD) : TVemta() {
  SetNAD(aNAD);
}

TVemta::~TVemta() {
  fComm->Close();
  fWriteGadgetVarList.ClearWithoutFreeing();
  fReadGadgetVarList.ClearWithoutFreeing();
}

void TVemta::SetNAD(int32_t Value) {
  if (Value == fNAD) return;
  fNAD = Value;
  fComm->SetVemtaNAD(Value);
}

void TVemta::SetVemtaVarList(std::unique_ptr<TVemtaVarList> Value) {
  fVemtaVarList = Value ? std::move(Value) : std::make_unique<TVemtaVarList>();
}

void TVemta::SetPassword(const std::string& Value) {
  fPassword = Value;
  fComm->SetPasswordCRC(CalcStrCRC(Value, 0));
}

void TVemta::SetTickSource(TTickSource Source) {
  fTickSource = Source ? std::move(Source) : TTickSource(SystemTickCount);
}

std::string TVemta::ErrorText() const {
  return fErrorReason.empty() ? fErrorS : fErrorS + " (" + fErrorReason + ")";
}

std::string TVemta::ProgramDate() const {
  return FormatProgramDate(fComm->TransferDate());
}

std::string FormatProgramDate(uint32_t D) {
  // Only 0 means "none": the top bit is set from the year 2044 on.
  if (D == 0) return {};
  char Text[32];
  std::snprintf(Text, sizeof Text, "%04u-%02u-%02u %02u:%02u:%02u", (D >> 25) + 1980,
                (D >> 21) & 0x0F, (D >> 16) & 0x1F, (D >> 11) & 0x1F, (D >> 5) & 0x3F,
                (D & 0x1F) * 2);
  return Text;
}

void TVemta::Advance(TProgramState From, bool (TVemta::*Check)(), TProgramState To,
                     const char* Msg) {
  if (fProgramState != From) return;
  fComm->Client().ClearLastError();
  if ((this->*Check)())
    fProgramState = To;
  else
    SetError(Msg);
}

void TVemta::SetError(const std::string& Msg) {
  fProgramState = psError;
  fErrorS = Msg;
  fErrorReason = fComm->LastError().text;
  fLastProgramCheckTimestamp = 0;
  fRetryCounter = 0;
}

bool TVemta::CheckSocket() {
  fSockOK = fComm->Open(fComm->EthAdapter().ID());
  return fSockOK;
}

bool TVemta::CheckVemta() {
  fPingOK = fComm->Connect();
  return fPingOK;
}

bool TVemta::CheckModel() {
  fModelOK = fComm->CheckModel();
  return fModelOK;
}

bool TVemta::CheckProgram() {
  fProgramOK = fComm->CheckCode();
  return fProgramOK;
}

bool TVemta::CheckAllocation() {
  fAlcOK = ReadALC();
  return fAlcOK;
}

bool TVemta::CheckPLCRun() {
  fRunOK = fComm->CheckIfVemtaIsRunning();
  return fRunOK;
}

bool TVemta::Disconnect() {
  return fComm->Disconnect();
}

bool TVemta::ReadVars() {
  return fComm->ReadVars(&fSelectedVarList);
}

bool TVemta::ReadALC() {
  fSelectedVarList.Clear();
  fVemtaVarList->Clear();
  fBinding.Reset();

  // A damaged archive or a bad line raises out of here and leaves Update.
  AllocationDownload Download(fComm->Commands());
  return Download.LoadInto(*fVemtaVarList, fNAD, false, 3) == AllocationDownload::Result::kLoaded;
}

void TVemta::AssignVemtaVarsToGadgetVars(TGadgetVarList& GadgetVarList) {
  fBinding.Assign(*fVemtaVarList, fNAD, GadgetVarList, fSelectedVarList, MemoFor(GadgetVarList));
}

void TVemta::CopyValuesToGadgetVars(TGadgetVarList& GadgetVarList) {
  fBinding.CopyValues(fSelectedVarList, fNAD, GadgetVarList, MemoFor(GadgetVarList));
}

void TVemta::Update(TGadgetVarList& GadgetVarList) {
  fReadGadgetVarList.ClearWithoutFreeing();
  fWriteGadgetVarList.ClearWithoutFreeing();
  for (const auto& T : GadgetVarList) {
    if (!T || T->NAD() != fNAD) continue;
    if (T->ReadReq()) fReadGadgetVarList.Add(T);
    if (T->WriteReq()) fWriteGadgetVarList.Add(T);
  }
  if (fReadGadgetVarList.Count() == 0 && fWriteGadgetVarList.Count() == 0) return;

  const uint32_t Tick = fTickSource();
  bool Done = false;
  int Errors = 0;
  // Each pass tests the states in this order, each test seeing the state the one before
  // left, so one pass can run from the socket through to the reads.
  while (!Done) {
    if (fProgramState == psInit) fProgramState = psSocketInit;

    if (fProgramState == psSocketInit) {
      fComm->Client().ClearLastError();
      if (CheckSocket()) {
        // A reopened socket may face another controller: download the allocation again.
        fVemtaVarList->Clear();
        fProgramState = psConnect;
      } else {
        SetError("Cannot open socket!");
      }
    }

    Advance(psConnect, &TVemta::CheckVemta, psCheckModel, "PLC not responding!");
    Advance(psCheckModel, &TVemta::CheckModel, psCheckCode, "PLC model not supported!");
    Advance(psCheckCode, &TVemta::CheckProgram, psCheckDate, "PLC has no program!");

    if (fProgramState == psCheckDate) {
      fLastProgramCheckTimestamp = Tick;
      // Always asked, so the client records the date it has now seen.
      const bool DateNotChanged = fComm->CheckDateNotChanged();
      fProgramState = DateNotChanged && fVemtaVarList->Count() > 0 ? psCheckPLCRun : psReadAlc;
    }

    Advance(psReadAlc, &TVemta::CheckAllocation, psCheckPLCRun, "ALC data not found!");
    Advance(psCheckPLCRun, &TVemta::CheckPLCRun, psRun, "PLC not running!");

    if (fProgramState == psRun) {
      // A write tag whose text was not taken sends the value its variable already has;
      // whether the write arrived is not looked at. Without write tags there is nothing to
      // send (the selection made for the reads replaces this one anyway).
      if (fWriteGadgetVarList.Count() > 0) {
        AssignVemtaVarsToGadgetVars(fWriteGadgetVarList);
        fComm->WriteVars(&fSelectedVarList);
        for (const auto& T : fWriteGadgetVarList) T->SetWriteReq(false);
      }

      AssignVemtaVarsToGadgetVars(fReadGadgetVarList);
      fComm->Client().ClearLastError();
      if (ReadVars()) {
        CopyValuesToGadgetVars(fReadGadgetVarList);
        fRetryCounter = 0;
        Done = true;
      } else {
        ++fRetryCounter;
      }
      if (fRetryCounter >= MaxReadRetries) SetError("Cannot read values!");
    }

    // The read of this call is made; the next call begins with the date check.
    if (fProgramState == psRun && fRetryCounter == 0 &&
        std::abs(static_cast<int64_t>(static_cast<int32_t>(Tick - fLastProgramCheckTimestamp))) >
            ProgramCheckInterval) {
      fProgramState = psCheckDate;
      Done = true;
    }

    if (fProgramState == psError) {
      GadgetVarList.ClearVemtaVarReferencesByNAD(fNAD);
      fProgramState = psSocketInit;
      ++Errors;
      if (Errors > 1) {
        Done = true;
      } else {
        fAlcOK = fRunOK = fModelOK = fProgramOK = fPingOK = fSockOK = false;
      }
    }
  }
}

int32_t TVemtaList::Add(TVemtaPtr AItem) {
  if (AItem) Configure(*AItem);
  return TSharedList<TVemta>::Add(std::move(AItem));
}

int32_t TVemtaList::AddNewVemtaByNAD(int32_t ANAD) {
  return Add(std::make_shared<TVemta>(ANAD));
}

TVemtaPtr TVemtaList::GetByNAD(int32_t NAD) const {
  for (auto It = FItems.rbegin(); It != FItems.rend(); ++It) {
    if (*It && (*It)->NAD() == NAD) return *It;
  }
  return nullptr;
}

void TVemtaList::SetPumpHook(TPumpHook Hook) {
  fPumpHook = std::move(Hook);
  for (const auto& V : FItems) {
    if (V) V->SetPumpHook(fPumpHook);
  }
}

void TVemtaList::SetTickSource(TTickSource Source) {
  fTickSource = std::move(Source);
  for (const auto& V : FItems) {
    if (V) V->SetTickSource(fTickSource);
  }
}

void TVemtaList::Configure(TVemta& Item) const {
  if (fPumpHook) Item.SetPumpHook(fPumpHook);
  if (fTickSource) Item.SetTickSource(fTickSource);
}
