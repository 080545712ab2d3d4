/*
 * Talks to a controller over UDP, one request at a time. A command method packs its parameters,
 * Request wraps them in a frame, and SendRequest sends it, waits and repeats after a failure. The
 * socket's read handler collects datagrams as hex text, takes frames out of it and wakes the
 * waiter once an answer is accepted; fMutex guards the wait state and the last answer both sides
 * share. The command then decodes LastAnswerData. Streams and variable lists are cut into several
 * such requests. ReadKernelHeader sets the model and code start address that the code header
 * methods depend on.
 */
#include "uCommunication.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "LittleEndian.h"
#include "uTextLines.h"
#include "uZipFile.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char TraceFileName[] = "q-link.log";
constexpr char AlcFileName[] = "alc.zip";
constexpr int32_t OwnNAD = 1;
// Code start for models below 10, which is segment 512 in units of CodeSegmentSize.
constexpr uint32_t CodeStartOldModels = 0x20000;
constexpr int CodeSegmentSize = 256;
constexpr int DataReadBlock = 100;
constexpr int HeaderTries = 5;

// A frame starts on a byte boundary, so "AA55" counts only at an even position of the hex
// text; "xA A55x" across two bytes is no start.
size_t FindFrameStart(const std::string& Hex, size_t From = 0) {
  for (size_t p = Hex.find("AA55", From); p != std::string::npos; p = Hex.find("AA55", p + 1))
    if (p % 2 == 0) return p;
  return std::string::npos;
}

// Folder of the running executable, taken from the Linux link /proc/self/exe. When the link cannot
// be read it is the current folder.
std::string ProgramFolder() {
  std::error_code Error;
  const auto Exe = std::filesystem::read_symlink("/proc/self/exe", Error);
  return Error ? std::string(".") : Exe.parent_path().string();
}

// "yyyy-MM-dd hh:mm:ss.zzz " in local time.
std::string TraceTimeStamp() {
  const auto Now = std::chrono::system_clock::now();
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
  // The remainder by 1000 leaves the milliseconds within the second: a count of 5123 gives 123.
  const auto Millis =
      std::chrono::duration_cast<milliseconds>(Now.time_since_epoch()).count() % 1000;
  std::tm Local{};
  // localtime_r writes into Local instead of a buffer shared by the whole process.
  localtime_r(&Seconds, &Local);
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%04d-%02d-%02d %02d:%02d:%02d.%03d ", Local.tm_year + 1900,
                Local.tm_mon + 1, Local.tm_mday, Local.tm_hour, Local.tm_min, Local.tm_sec,
                static_cast<int>(Millis));
  return Text;
}

std::string Endpoint(const std::string& IP, int32_t Port) {
  return IP + ":" + std::to_string(Port);
}

// Bytes a variable of this type takes in a random-access frame; 0: not transferred.
int TransferWidth(TVemtaVarTyp Typ) {
  switch (Typ) {
    case vtBit:
      return 1;
    case vtWord:
    case vtInt:
      return 2;
    case vtLong:
    case vtReal:
      return 4;
    default:
      return 0;
  }
}

// The variables of one batch in wire order: 1-byte, then 2-byte, then 4-byte ones, each group
// in list order.
struct TRandomBatch {
  // Index 0, 1 and 2 hold the 1-, 2- and 4-byte variables. The pointers are borrowed, so the list
  // must outlive the batch.
  std::vector<TVemtaVar*> Vars[3];
  std::vector<uint16_t> Addresses;
  int32_t Count(int Group) const { return static_cast<int32_t>(Vars[Group].size()); }
  // Three 1-byte, two 2-byte and one 4-byte variable give 3 + 4 + 4 = 11 bytes.
  int32_t ValueBytes() const { return Count(0) + 2 * Count(1) + 4 * Count(2); }

  // Takes the entries First to Last - 1. Null entries and types of width 0 are left out, so a
  // batch can hold fewer than Last - First variables, or none.
  TRandomBatch(const TVemtaVarList& List, int32_t First, int32_t Last) {
    for (int32_t k = First; k < Last; ++k) {
      TVemtaVar* Var = List[k].get();
      const int Width = Var != nullptr ? TransferWidth(Var->Typ()) : 0;
      if (Width > 0) Vars[Width == 1 ? 0 : Width == 2 ? 1 : 2].push_back(Var);
    }
    // Addresses are collected group by group, not in list order, so that the n-th address belongs
    // to the n-th value on the wire. The cast keeps the low 16 bits.
    for (const auto& Group : Vars)
      for (const TVemtaVar* Var : Group)
        Addresses.push_back(static_cast<uint16_t>(Var->RealAddress()));
  }
};

}  // namespace

// One frame taken from the receive text. TakeFrames collects these under fMutex, and
// UDPReadHandler hands them to the event after the lock is released.
struct TCommunicator::TAcceptedFrame {
  std::string IP;
  int32_t Port;
  int32_t FromNAD, ToNAD;
  TMessageDirection MsgDir;
  TMessageType MsgType;
  std::string Frame, Data;
};

// Installs the read handler but does not activate the socket; that is left to Open. Traces go to
// the program's folder until SetTraceFolder names another.
TCommunicator::TCommunicator() : fTraceFolder(ProgramFolder()) {
  fEthAdapterList.Refresh();
  fHostIp = fEthAdapter.IPAddress();
  fUDPDriver.SetOnRead([this](const uint8_t* Data, size_t Count, const TUDPPacketInfo& Info) {
    UDPReadHandler(Data, Count, Info);
  });
}

// The listener thread uses the members below the socket; it must end before they do.
TCommunicator::~TCommunicator() {
  fUDPDriver.Deactivate();
}

// ---- binding and addressing ----

bool TCommunicator::BindEthernetAdapter(const std::string& IP, uint16_t /*Port*/) {
  try {
    // The binding is replaced while the socket is inactive, and the socket is activated again only
    // if it was active before. Open deactivates first and therefore has to activate it itself.
    const bool WasActive = fUDPDriver.Active();
    fUDPDriver.Deactivate();
    fUDPDriver.ClearBinding();
    // The Port argument plays no part here: a direct connection uses DirectConnectionPort, any
    // other uses fPort.
    const int32_t LocalPort = fDirectConnection ? DirectConnectionPort : fPort;
    fUDPDriver.SetBinding(IP.empty() ? "0.0.0.0" : IP, static_cast<uint16_t>(LocalPort));
    if (WasActive) fUDPDriver.Activate();
    // Locked only for the two fields. UDPReadHandler takes fMutex too, so holding it across
    // Deactivate could block both threads if Deactivate waits for the listener to end.
    std::lock_guard Lock(fMutex);
    fHostIp = fUDPDriver.BindingIP();
    fHostPort = fUDPDriver.BindingPort();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Binds to the named adapter, or to all local addresses when the ID is empty, then activates the
// socket. An unknown ID returns false with the socket already deactivated. The host address is
// read again after activation, so HostIP and HostPort show the binding then in force.
bool TCommunicator::Open(const std::string& EthAdapterID) {
  try {
    fUDPDriver.Deactivate();
    if (!EthAdapterID.empty()) {
      if (!fEthAdapter.SetByID(EthAdapterID)) return false;
      if (!BindEthernetAdapter(fEthAdapter.IPAddress(), static_cast<uint16_t>(fPort))) return false;
    } else if (!BindEthernetAdapter("0.0.0.0", static_cast<uint16_t>(fPort))) {
      return false;
    }
    fUDPDriver.Activate();
    if (!fUDPDriver.Active()) return false;
    std::lock_guard Lock(fMutex);
    fHostIp = fUDPDriver.BindingIP();
    fHostPort = fUDPDriver.BindingPort();
    return fUDPDriver.HasBinding();
  } catch (const std::exception&) {
    return false;
  }
}

void TCommunicator::Close() {
  fUDPDriver.Deactivate();
}

// Pings and keeps the address the answer came from, which TakeFrames stored in fLastIP. Later
// requests then go straight to that address instead of being broadcast, unless a direct connection
// is set.
bool TCommunicator::Connect() {
  if (!Ping()) return false;
  std::lock_guard Lock(fMutex);
  fVemtaIP = fLastIP;
  return true;
}

// Forgets the controller's address and last answer, releases a waiter, and only then takes the
// socket down. The waiter finds csREADY without fAnswerAccepted being set and reports failure.
bool TCommunicator::Disconnect() {
  try {
    fVemtaIP.clear();
    {
      std::lock_guard Lock(fMutex);
      fLastAnswer.clear();
      fLastIP.clear();
      fLastData.clear();
      fLastPort = 0;
      fCommState = csREADY;
    }
    // Notified after the lock is released, so the woken waiter can take fMutex at once.
    fStateChanged.notify_all();
    fUDPDriver.Deactivate();
    fUDPDriver.ClearBinding();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Ends the current wait only. SendRequest sees one failed attempt and goes on with the repeats it
// has left.
void TCommunicator::CancelAll() {
  {
    std::lock_guard Lock(fMutex);
    fCommState = csREADY;
  }
  fStateChanged.notify_all();
}

// The stored address belongs to the previous controller, so a new number clears it and the next
// request has to find its target by broadcast. Setting the same number again keeps the address.
void TCommunicator::SetVemtaNAD(int32_t Value) {
  if (Value == fVemtaNAD) return;
  fVemtaNAD = Value;
  fVemtaIP.clear();
}

// Accepts a host with or without a port. A text that cannot be split is taken whole as the host,
// and a missing or negative port becomes DefaultVemtaPort.
void TCommunicator::SetVemtaStaticIP(const std::string& Value) {
  fVemtaStaticIP = Value;
  std::string Host;
  int32_t HostPort = -1;
  if (!SplitHostAndPort(Value, Host, HostPort)) {
    Host = Value;
    HostPort = DefaultVemtaPort;
  }
  fVemtaIP = Host;
  fVemtaPort = HostPort < 0 ? DefaultVemtaPort : HostPort;
}

// The local port depends on this flag, so the socket must be bound again for the change to take
// effect.
void TCommunicator::SetDirectConnection(bool Value) {
  fDirectConnection = Value;
  BindEthernetAdapter(fEthAdapter.IPAddress(), static_cast<uint16_t>(fPort));
}

TMessageDirection TCommunicator::ResponseErrorCode() const {
  std::lock_guard Lock(fMutex);
  return fResponseErrorCode;
}

TCommState TCommunicator::CommState() const {
  std::lock_guard Lock(fMutex);
  return fCommState;
}

std::string TCommunicator::HostIP() const {
  std::lock_guard Lock(fMutex);
  return fHostIp;
}

int32_t TCommunicator::HostPort() const {
  std::lock_guard Lock(fMutex);
  return fHostPort;
}

// UDPReadHandler copies the handler under the same lock, so a datagram already past that copy
// still uses the previous one.
void TCommunicator::SetOnQLinkRead(TQLinkReadEvent Handler) {
  std::lock_guard Lock(fMutex);
  fOnQLinkRead = std::move(Handler);
}

void TCommunicator::SetOnRecieve(TComEvent Handler) {
  std::lock_guard Lock(fMutex);
  fOnRecieve = std::move(Handler);
}

// The trace has its own mutex, so a slow file write does not hold up the wait state under fMutex.
void TCommunicator::SetTraceFolder(const std::string& Folder) {
  std::lock_guard Lock(fTraceMutex);
  fTraceFolder = Folder;
}

std::string TCommunicator::TraceFolder() const {
  std::lock_guard Lock(fTraceMutex);
  return fTraceFolder;
}

// ---- the exchange ----

void TCommunicator::SendFrame(const uint8_t* Frame, uint16_t Len, std::string& Destination) {
  // Picks the route in a fixed order: a direct connection broadcasts to everyone, a known
  // controller address is used alone, a socket bound to one adapter broadcasts on that adapter's
  // network, and a socket bound to all addresses broadcasts on each adapter in turn. Destination
  // receives the text for the trace line.
  const auto ToPort = static_cast<uint16_t>(fVemtaPort);
  if (fDirectConnection) {
    Destination = "255.255.255.255";
    fUDPDriver.Broadcast(ToPort, Frame, Len);
  } else if (!fVemtaIP.empty() && fVemtaIP != "0.0.0.0") {
    Destination = fVemtaIP;
    fUDPDriver.SendTo(fVemtaIP, ToPort, Frame, Len);
  } else if (HostIP() != "0.0.0.0") {
    Destination = fEthAdapter.BroadcastAddress();
    fUDPDriver.SendTo(Destination, ToPort, Frame, Len);
  } else {
    Destination = fVemtaIP;
    // The list is read again because adapters may have come or gone since the last broadcast.
    fEthAdapterList.Refresh();
    // One adapter that refuses the datagram does not keep it from the others.
    bool AnySent = fEthAdapterList.Count() == 0;
    std::string Error;
    for (int i = 0; i < fEthAdapterList.Count(); ++i) {
      try {
        fUDPDriver.SendTo(fEthAdapterList.Items(i)->BroadcastAddress(), ToPort, Frame, Len);
        AnySent = true;
      } catch (const ESocketError& E) {
        Error = E.what();
      }
    }
    // Thrown only when every adapter refused, and carries the text of the last refusal.
    if (!AnySent) throw ESocketError(Error);
  }
}

// Moves to the adapter after the current one and wraps at the end: with 3 adapters, index 2 is
// followed by 0. An adapter no longer in the list starts again at 0. The caller must make sure the
// list is not empty, or the remainder and Items(0) have nothing to work on.
void TCommunicator::RotateEthAdapter() {
  const int Current = fEthAdapterList.IndexOf(fEthAdapter.ID());
  const int Next = Current < 0 ? 0 : (Current + 1) % fEthAdapterList.Count();
  fEthAdapter.SetByID(fEthAdapterList.Items(Next)->ID());
  BindEthernetAdapter(fEthAdapter.IPAddress(), static_cast<uint16_t>(fPort));
}

// Sends the same frame until an answer is accepted or the attempts run out. fNoRetries counts
// repeats, not sends: 2 means up to 3 datagrams, 0 means one.
bool TCommunicator::SendRequest(const uint8_t* Frame, uint16_t Len) {
  bool Success = false;
  try {
    const std::string FrameHex = LogToFile() ? BytesToHexStr(Frame, Len) : std::string();
    for (int32_t i = 0; i <= fNoRetries && !Success; ++i) {
      // The wait must be armed before the frame goes out. An answer that arrives while fWaiting is
      // still false is dropped by UDPReadHandler.
      ArmWait();
      // Preset so that the trace line has a target even when sending throws before a route is
      // chosen.
      std::string Destination = fVemtaIP;
      try {
        // The first attempt stays on the current adapter; only repeats move on. The count check
        // protects the remainder in RotateEthAdapter.
        if (fAutoChangeEthAdapter && i > 0 && fEthAdapterList.Count() > 0) RotateEthAdapter();
        SendFrame(Frame, Len, Destination);
        if (fOnSend) fOnSend();
      } catch (const std::exception&) {
        // A datagram that could not go out is one failed attempt, like a lost one: it waits
        // its time and is repeated.
      }
      if (LogToFile())
        TraceToFile("Tx (" + Endpoint(HostIP(), HostPort()) + "->" +
                    Endpoint(Destination, fVemtaPort) + "): " + FrameHex);
      Success = WaitForAnswer(fWaitTime);
    }
  } catch (const std::exception&) {
    // Ends the repeats with the result reached so far.
  }
  return Success;
}

// Starts a new attempt with an empty receive text and no answer. The response code is not reset,
// which is why WaitForAnswer also checks fAnswerAccepted.
void TCommunicator::ArmWait() {
  std::lock_guard Lock(fMutex);
  fCommState = csWAITING;
  fWaiting = true;
  fAnswerAccepted = false;
  // Numbers the attempt, so that a listener still busy with a frame of the previous one cannot
  // release this wait.
  ++fWaitSerial;
  // The listener compares senders with this copy, taken under the lock; SetVemtaNAD changes
  // fVemtaNAD without it.
  fRequestNAD = fVemtaNAD;
  RecMessage.clear();
  fLastAnswer.clear();
  fLastData.clear();
  fLastIP.clear();
}

// Blocks until the listener accepts an answer, the time is up, or someone cancels. True only for
// an accepted answer with md_ACK: an error code from the controller ends the wait early but still
// gives false.
bool TCommunicator::WaitForAnswer(int32_t AWaitTime) {
  const auto Start = Clock::now();
  // The extra millisecond matches the test below, which needs more than AWaitTime elapsed. For 500
  // ms the waiter wakes at 501 and times out; waking at exactly 500 would not count and the loop
  // would spin.
  const auto Deadline = Start + milliseconds(std::max(AWaitTime, 0) + 1);
  // Without a pump or a progress handler there is nothing to do between answers, so the
  // waiter sleeps until the answer or the deadline.
  const bool Polling = fPumpHook || fOnProgress;
  const auto Released = [this] { return fCommState == csREADY; };
  bool Cancel = false;
  bool TimedOut = false;
  std::unique_lock Lock(fMutex);
  while (fCommState != csREADY && !Cancel) {
    if (Polling) {
      // The pump and the progress handler run without the lock, so they can call methods that take
      // fMutex, such as CancelAll or CommState.
      Lock.unlock();
      if (fPumpHook) fPumpHook();
      Lock.lock();
      // A wait of 1 ms sets the pace of the pump and progress calls, while an answer still wakes
      // the waiter at once.
      fStateChanged.wait_for(Lock, milliseconds(1), Released);
    } else {
      fStateChanged.wait_until(Lock, Deadline, Released);
    }
    // An answer wins over the clock: once the state is ready, the elapsed time is no longer looked
    // at.
    if (fCommState == csREADY) break;
    const auto Elapsed = static_cast<uint32_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - Start).count());
    TimedOut = static_cast<int64_t>(Elapsed) > AWaitTime;
    if (fOnProgress) {
      Lock.unlock();
      // Both the total and the scale are the wait time, so the handler gets the elapsed
      // milliseconds as its progress value.
      const auto Max = static_cast<uint32_t>(std::max(AWaitTime, 0));
      ReportProgress(Elapsed, Max, Cancel, Max);
      Lock.lock();
    }
    if (TimedOut || Cancel) fCommState = csREADY;
  }
  // CancelAll and Disconnect release the waiter without an answer: that is a failure,
  // whatever an earlier answer said.
  const bool Success = fAnswerAccepted && fResponseErrorCode == md_ACK && !TimedOut && !Cancel;
  // From here on datagrams are dropped until the next ArmWait.
  fWaiting = false;
  return Success;
}

// Called by the socket for each datagram. It works in three steps: take frames under the lock,
// raise events without it, then lock again to release the waiter.
void TCommunicator::UDPReadHandler(const uint8_t* Data, size_t Count, const TUDPPacketInfo& Info) {
  TComEvent OnRecieve;
  TQLinkReadEvent OnQLinkRead;
  {
    std::lock_guard Lock(fMutex);
    fHostIp = Info.LocalIP;
    fHostPort = Info.LocalPort;
    // The handlers are copied under the lock and called outside it, so they may call back into
    // methods that lock fMutex.
    OnRecieve = fOnRecieve;
    OnQLinkRead = fOnQLinkRead;
  }
  if (OnRecieve) OnRecieve();
  std::string Hex = BytesToHexStr(Data, Count);
  if (LogToFile())
    TraceToFile("Rx (" + Endpoint(Info.PeerIP, Info.PeerPort) + "->" +
                Endpoint(Info.LocalIP, Info.LocalPort) + "): " + Hex);

  std::vector<TAcceptedFrame> Accepted;
  std::vector<std::string> Ignored;
  bool Release = false;
  uint32_t Serial = 0;
  {
    std::lock_guard Lock(fMutex);
    if (!fWaiting) {
      // Nothing is awaited: a late answer to an earlier attempt, or a stray datagram.
      RecMessage.clear();
      return;
    }
    if (fCommState != csRECEIVING) {
      // A new text has to begin at a frame start, so bytes before the magic are cut off and a
      // datagram without one is dropped.
      const size_t Start = FindFrameStart(Hex);
      if (Start == std::string::npos) {
        RecMessage.clear();
      } else {
        fCommState = csRECEIVING;
        RecMessage = Start == 0 ? std::move(Hex) : Hex.substr(Start);
      }
    } else {
      // A frame is already under way, so this datagram is joined to it even if it holds no magic
      // of its own.
      RecMessage += Hex;
    }
    if (fCommState == csRECEIVING)
      Release = TakeFrames(Info, OnQLinkRead ? &Accepted : nullptr, Ignored);
    // Remembered because the lock is given up while the events run, and the attempt may end and a
    // new one begin in that time.
    Serial = fWaitSerial;
  }
  for (const auto& Line : Ignored) TraceToFile(Line);
  // The event comes before the release, so the caller's wait never ends ahead of it.
  for (const auto& F : Accepted)
    if (F.ToNAD == 0 || F.ToNAD == OwnNAD)
      OnQLinkRead(F.IP, F.Port, F.FromNAD, F.ToNAD, F.MsgDir, F.MsgType, F.Frame, F.Data);
  if (!Release) return;
  {
    // The answer's fields are in place; the state change releases the waiter, unless its
    // wait ended meanwhile (time-out, cancel).
    std::lock_guard Lock(fMutex);
    // If the caller timed out and sent again during the events, fWaiting is true once more but the
    // serial has moved on, so the old answer does not end the new wait.
    if (!fWaiting || fWaitSerial != Serial || fCommState == csREADY) return;
    fAnswerAccepted = true;
    fCommState = csREADY;
  }
  fStateChanged.notify_all();
}

bool TCommunicator::TakeFrames(const TUDPPacketInfo& Info, std::vector<TAcceptedFrame>* Accepted,
                               std::vector<std::string>& Ignored) {
  // Must be called with fMutex held. Works through the receive text frame by frame and returns
  // true when a frame ends the wait. False means the wait goes on, either for the rest of a frame
  // or for another one. Accepted may be null when nobody wants the event.
  for (;;) {
    TAcceptedFrame F{Info.PeerIP, Info.PeerPort, 0, 0, md_REQ, mt_COMMAND, {}, {}};
    if (!ParseFrame(RecMessage, F.Frame, F.FromNAD, F.ToNAD, F.MsgDir, F.MsgType, F.Data)) {
      // No more data can turn a text longer than the largest frame into one.
      if (RecMessage.size() > MaxReceiveText) {
        RecMessage.clear();
        fCommState = csWAITING;
      }
      return false;
    }
    // Outside discovery only the addressed controller's answer to us counts; a frame of
    // another controller must never be read as this one's values.
    if (!fListVemtasReq && (F.ToNAD != OwnNAD || F.FromNAD != fRequestNAD)) {
      // Trace lines are only collected here and written by the caller, so no file is touched while
      // fMutex is held.
      if (LogToFile())
        Ignored.push_back("Ignored (" + std::to_string(F.FromNAD) + "->" + std::to_string(F.ToNAD) +
                          "): " + F.Frame);
    } else {
      // Stored for any answer that passes the filter, error codes included; WaitForAnswer later
      // decides by this value.
      fResponseErrorCode = F.MsgDir;
      fSenderNAD = F.FromNAD;
      fReceiverNAD = F.ToNAD;
      fLastIP = Info.PeerIP;
      fLastPort = Info.PeerPort;
      // An acknowledged discovery answer is noted but does not end the wait, because more
      // controllers may still reply until the time is up.
      const bool Discovered =
          fListVemtasReq && F.MsgDir == md_ACK && F.MsgType == mt_COMMAND && F.ToNAD == OwnNAD;
      if (Discovered) {
        // The two lists grow together, so the same index in both names one controller.
        fNADList.push_back(std::to_string(F.FromNAD));
        fIPList.push_back(Info.PeerIP);
      }
      if (Accepted != nullptr) {
        // Copied here because the event needs the frame too; without an event the strings are
        // moved instead.
        fLastAnswer = F.Frame;
        fLastData = F.Data;
        Accepted->push_back(std::move(F));
      } else {
        fLastAnswer = std::move(F.Frame);
        fLastData = std::move(F.Data);
      }
      if (!Discovered) {
        RecMessage.clear();
        // Not csREADY yet: the caller sets that after the events have run, and takes csREADY at
        // that point as a sign that the wait already ended.
        fCommState = csWAITING;
        return true;
      }
    }
    // The wait goes on; a further frame may follow in the same text.
    const size_t Next = FindFrameStart(RecMessage);
    if (Next == std::string::npos) {
      RecMessage.clear();
      fCommState = csWAITING;
      return false;
    }
    // Drops the bytes before the next magic so that the parser finds a frame start at the front.
    RecMessage.erase(0, Next);
  }
}

// Scales A of B to the range 0 to C and lets the handler set Cancel. Block 1 of 4 in a transfer of
// 1000 bytes reports 250. With B at 0 the result is C, which avoids the division.
void TCommunicator::ReportProgress(uint32_t A, uint32_t B, bool& Cancel, uint32_t C) {
  if (!fOnProgress) return;
  const uint32_t Progress =
      B == 0 ? C : static_cast<uint32_t>(std::nearbyint(static_cast<double>(A) / B * C));
  fOnProgress(Progress, C, Cancel);
}

void TCommunicator::TraceToFile(const std::string& Line) {
  // Checked again although most callers test it first: those tests only spare them building the
  // text.
  if (!LogToFile()) return;
  std::lock_guard Lock(fTraceMutex);
  // A trace that cannot be written must not disturb the exchange.
  std::ofstream File(std::filesystem::path(fTraceFolder) / TraceFileName,
                     std::ios::binary | std::ios::app);
  // The file is opened and closed for each line, so a line is on its way to disk before the
  // exchange goes on. If the open failed, the stream ignores the output and throws nothing.
  File << TraceTimeStamp() << Line << "\r\n";
}

// ---- commands ----

bool TCommunicator::Request(uint8_t Command, const uint8_t* Data, size_t Count) {
  // Checked before the copy, since Frame has room for QLinkMaxRequestData bytes plus the frame
  // around them.
  if (Count > static_cast<size_t>(QLinkMaxRequestData)) return false;
  uint8_t Frame[QLinkFrameBufSize] = {};
  if (Count > 0) std::memcpy(Frame, Data, Count);
  auto Len = static_cast<uint16_t>(Count);
  // BuildFrame works in place: the data bytes go in at the front of Frame, and the finished frame
  // and its length come back in the same variables.
  if (!BuildFrame(OwnNAD, fVemtaNAD, Command, md_REQ, mt_COMMAND, Frame, Len, fPasswordCRC))
    return false;
  return SendRequest(Frame, Len);
}

// Decodes the last answer into a copy of its own, so a later request cannot change it under the
// caller. HexStrToBytes zeroes the whole buffer first, so bytes beyond Count read as 0.
TCommunicator::TAnswerData TCommunicator::LastAnswerData() const {
  TAnswerData Answer;
  std::lock_guard Lock(fMutex);
  HexStrToBytes(fLastData, Answer.Bytes, QLinkFrameBufSize, Answer.Count);
  return Answer;
}

bool TCommunicator::SendCommand(uint8_t Command) {
  return Request(Command, nullptr, 0);
}

bool TCommunicator::FlashInit(uint8_t sector_flags, uint8_t clear_plc_var) {
  const uint8_t Data[2] = {sector_flags, clear_plc_var};
  // This command gets its own wait time for the single request; the caller's value is put back
  // whatever the result.
  const int32_t Saved = fWaitTime;
  fWaitTime = FlashInitWaitTime;
  const bool Result = Request(cmdFlashInit, Data, sizeof(Data));
  fWaitTime = Saved;
  return Result;
}

bool TCommunicator::ReadStatus(TSysStatus& sys_status, TPLCStatus& plc_status) {
  if (!SendCommand(cmdReadStatus)) return false;
  const TAnswerData A = LastAnswerData();
  // The bytes are checked against the last enum value before the cast, so an unknown state fails
  // instead of becoming an invalid enum.
  if (A.Count < 2 || A.Bytes[0] > static_cast<uint8_t>(TSysStatus::ssNone)) return false;
  sys_status = static_cast<TSysStatus>(A.Bytes[0]);
  if (A.Bytes[1] > static_cast<uint8_t>(TPLCStatus::psNone)) return false;
  plc_status = static_cast<TPLCStatus>(A.Bytes[1]);
  return true;
}

template <typename Read>
bool TCommunicator::Retry(int Tries, Read ReadOnce) {
  // Repeats a whole read, on top of the repeats SendRequest makes for each one. With 5 tries and
  // fNoRetries at 2, up to 15 datagrams go out. Zero tries give false.
  for (int i = 0; i < Tries; ++i)
    if (ReadOnce()) return true;
  return false;
}

bool TCommunicator::CheckIfVemtaIsRunning() {
  TSysStatus Sys = TSysStatus::ssNone;
  TPLCStatus Plc = TPLCStatus::psNone;
  // Repeats only until a status could be read; a controller that answers with another state is not
  // asked again.
  return Retry(fNoRetries + 1, [&] { return ReadStatus(Sys, Plc); }) &&
         Sys == TSysStatus::ssKernel && Plc == TPLCStatus::psRun;
}

bool TCommunicator::ReadLoaderHeader(TLoaderHeader& loaderHeader) {
  if (!SendCommand(cmdReadLoaderHeader)) return false;
  const TAnswerData A = LastAnswerData();
  // A shorter answer is refused, because FromBytes would otherwise read the zero padding as header
  // fields.
  if (A.Count < static_cast<int>(TLoaderHeader::WireSize)) return false;
  loaderHeader = TLoaderHeader::FromBytes(A.Bytes);
  return true;
}

// Besides returning the header it stores the model and the code start address. ReadCodeHeader,
// ReadCodeHeaderShort and IsValidCodeHeader work with these stored values, so call this first and
// again after switching to another controller.
bool TCommunicator::ReadKernelHeader(TKernelHeader& kernelHeader) {
  if (!SendCommand(cmdReadKernelHeader)) return false;
  const TAnswerData A = LastAnswerData();
  if (A.Count < static_cast<int>(TKernelHeader::WireSize)) return false;
  kernelHeader = TKernelHeader::FromBytes(A.Bytes);
  fVemtaModel = kernelHeader.model;
  // Models below 10 have a fixed start; from 10 on the controller names it in its header.
  fCodeStartAddr = kernelHeader.model < 10 ? CodeStartOldModels : kernelHeader.plc_head_adr;
  return true;
}

// Accepts model 4 and everything from 10 up, so 7 is refused. A successful read also refreshes the
// stored model and start address.
bool TCommunicator::CheckModel() {
  TKernelHeader Header;
  return Retry(HeaderTries, [&] { return ReadKernelHeader(Header); }) &&
         (Header.model == 4 || Header.model >= 10);
}

bool TCommunicator::ReadBlock(uint8_t Command, uint16_t Addr, uint16_t Block_size,
                              std::span<uint8_t> data) {
  // The request is two little-endian words, address then size. Address 0x0102 with size 16 goes
  // out as 02 01 10 00.
  uint8_t Req[4];
  PutU16LE(Req, Addr);
  PutU16LE(Req + 2, Block_size);
  if (!Request(Command, Req, sizeof(Req))) return false;
  const TAnswerData A = LastAnswerData();
  // Copies what fits even when the answer is too short, so data may be partly filled when the
  // result is false.
  std::copy_n(A.Bytes, std::min(static_cast<size_t>(A.Count), data.size()), data.begin());
  return A.Count >= Block_size;
}

bool TCommunicator::WriteBlock(uint8_t Command, uint16_t Addr, uint16_t Block_size,
                               std::span<const uint8_t> data) {
  // Address and size take 4 of the 1023 request bytes, which leaves at most 1019 for the block.
  if (Block_size > data.size() || 4 + Block_size > QLinkMaxRequestData) return false;
  uint8_t Req[QLinkMaxRequestData];
  PutU16LE(Req, Addr);
  PutU16LE(Req + 2, Block_size);
  std::copy_n(data.begin(), Block_size, Req + 4);
  return Request(Command, Req, 4u + Block_size);
}

bool TCommunicator::ReadCode(uint16_t Seg_num, uint16_t Block_size, std::span<uint8_t> data) {
  return ReadBlock(cmdReadCode, Seg_num, Block_size, data);
}

bool TCommunicator::WriteCode(uint16_t Seg_num, uint16_t Block_size,
                              std::span<const uint8_t> data) {
  return WriteBlock(cmdWriteCode, Seg_num, Block_size, data);
}

bool TCommunicator::ReadData(uint16_t Block_addr, uint16_t Block_size, std::span<uint8_t> data) {
  return ReadBlock(cmdReadData, Block_addr, Block_size, data);
}

bool TCommunicator::WriteData(uint16_t Block_addr, uint16_t Block_size,
                              std::span<const uint8_t> data) {
  return WriteBlock(cmdWriteData, Block_addr, Block_size, data);
}

// Reads a byte range through whole segments. The protocol addresses code by segment number, so
// each request starts at a segment boundary and the unwanted front of the first block is cut off.
// Address 300 with size 500 ends at 800: segments 1 to 3 give 212, 256 and 32 bytes.
bool TCommunicator::ReadCodeToStream(int32_t Address, int32_t size, TMemoryStream* DataStream) {
  if (DataStream == nullptr || Address < 0 || size < 0) return false;
  DataStream->Clear();
  const int64_t End = static_cast<int64_t>(Address) + size;
  const int64_t First = Address / CodeSegmentSize;
  const int64_t Last = End / CodeSegmentSize;
  const int64_t Count = Last - First + 1;
  const int64_t Offset = Address % CodeSegmentSize;
  bool Cancel = false;
  uint8_t Block[CodeSegmentSize];
  for (int64_t i = 0; i < Count && !Cancel; ++i) {
    // The last block ends where the range does; on a segment boundary it is empty.
    const int64_t Size = i < Count - 1 ? CodeSegmentSize : End - CodeSegmentSize * Last;
    if (Size > 0) {
      if (!ReadCode(static_cast<uint16_t>(First + i), static_cast<uint16_t>(Size), Block))
        return false;
      // Only the first block has bytes before the range; for address 300 that is 300 - 256 = 44.
      const int64_t From = i == 0 ? Offset : 0;
      if (Size > From) DataStream->Write(Block + From, static_cast<size_t>(Size - From));
    }
    ReportProgress(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(Count), Cancel,
                   static_cast<uint32_t>(size));
  }
  // A cancel counts even after the last block, and the stream then keeps what was written so far.
  if (Cancel) return false;
  // Rewound so that the caller reads from the first byte.
  DataStream->SetPosition(0);
  return true;
}

// Reads data memory in blocks of 100 bytes; unlike code, it is addressed by the byte, so no front
// has to be cut. A size of 0 sends nothing and gives an empty stream and true.
bool TCommunicator::ReadDataToStream(int32_t Address, int32_t size, TMemoryStream* DataStream) {
  if (DataStream == nullptr || size < 0) return false;
  DataStream->Clear();
  const int32_t Count = (size + DataReadBlock - 1) / DataReadBlock;
  bool Cancel = false;
  uint8_t Block[DataReadBlock];
  for (int32_t i = 0; i < Count && !Cancel; ++i) {
    const int32_t Size = i < Count - 1 ? DataReadBlock : size - DataReadBlock * (Count - 1);
    // Data addresses are 16-bit and wrap.
    const auto Addr = static_cast<uint16_t>(Address + DataReadBlock * i);
    if (!ReadData(Addr, static_cast<uint16_t>(Size), Block)) return false;
    DataStream->Write(Block, static_cast<size_t>(Size));
    ReportProgress(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(Count), Cancel,
                   static_cast<uint32_t>(size));
  }
  if (Cancel) return false;
  DataStream->SetPosition(0);
  return true;
}

// Writes a stream in blocks of 256 bytes, the last one shorter: 600 bytes become 256, 256 and 88.
// An empty stream sends nothing and succeeds. After a failure or a cancel the blocks already
// written stay in the controller.
bool TCommunicator::SendStream(uint32_t Address, const TMemoryStream* DataStream, bool Code) {
  if (DataStream == nullptr) return false;
  const auto Bytes = DataStream->Bytes();
  const size_t Size = Bytes.size();
  const size_t Count = (Size + CodeSegmentSize - 1) / CodeSegmentSize;
  bool Cancel = false;
  uint32_t Written = 0;
  for (size_t i = 0; i < Count && !Cancel; ++i) {
    const size_t Block = i < Count - 1 ? CodeSegmentSize : Size - CodeSegmentSize * (Count - 1);
    const auto Part = Bytes.subspan(i * CodeSegmentSize, Block);
    // Code goes by segment number, data by byte address. For code, Address has to lie on a segment
    // boundary, since the division drops the remainder: 0x20000 gives segments 512, 513 and so on.
    const bool OK = Code ? WriteCode(static_cast<uint16_t>(Address / CodeSegmentSize + i),
                                     static_cast<uint16_t>(Block), Part)
                         : WriteData(static_cast<uint16_t>(Address + CodeSegmentSize * i),
                                     static_cast<uint16_t>(Block), Part);
    if (OK) ++Written;
    // Reported before the failure check, so the handler also sees the count at which a transfer
    // stopped.
    ReportProgress(Written, static_cast<uint32_t>(Count), Cancel, static_cast<uint32_t>(Size));
    if (!OK) return false;
  }
  return !Cancel;
}

bool TCommunicator::SendCodeStream(uint32_t Address, const TMemoryStream* DataStream) {
  return SendStream(Address, DataStream, true);
}

bool TCommunicator::SendDataStream(uint32_t Address, const TMemoryStream* DataStream) {
  return SendStream(Address, DataStream, false);
}

// Reads from the stored code start address, so it depends on an earlier ReadKernelHeader. The
// content is not judged here; that is the task of IsValidCodeHeader.
bool TCommunicator::ReadCodeHeader(TCodeHeader& CodeHead) {
  TMemoryStream Stream;
  if (!ReadCodeToStream(static_cast<int32_t>(fCodeStartAddr), TCodeHeader::WireSize, &Stream))
    return false;
  CodeHead = TCodeHeader::FromBytes(Stream.Bytes().data());
  return true;
}

// Same start address as the full header, but fewer bytes, for checks that need only the magic and
// the transfer date.
bool TCommunicator::ReadCodeHeaderShort(TCodeHeaderShort& CodeHead) {
  TMemoryStream Stream;
  if (!ReadCodeToStream(static_cast<int32_t>(fCodeStartAddr), TCodeHeaderShort::WireSize, &Stream))
    return false;
  CodeHead = TCodeHeaderShort::FromBytes(Stream.Bytes().data());
  return true;
}

// The expected magic depends on the stored model, with the same limit of 10 that chooses the code
// start.
bool TCommunicator::IsValidCodeHeader(const TCodeHeaderShort& Header) const {
  return Header.empty == 0 &&
         Header.magic == (fVemtaModel < 10 ? CodeHeaderMagicOld : CodeHeaderMagicNew);
}

bool TCommunicator::CheckCode() {
  TCodeHeaderShort Header;
  return Retry(HeaderTries, [&] { return ReadCodeHeaderShort(Header); }) &&
         IsValidCodeHeader(Header);
}

// Compares the controller's transfer date with the one last seen and then adopts the new one. A
// change is therefore reported once, and the next call gives true again. If no valid header can be
// read, the result is false and the stored date stays.
bool TCommunicator::CheckDateNotChanged() {
  TCodeHeaderShort Header;
  if (!Retry(HeaderTries, [&] { return ReadCodeHeaderShort(Header); }) ||
      !IsValidCodeHeader(Header))
    return false;
  const bool Unchanged = fTransferDate == Header.transfer_date;
  fTransferDate = Header.transfer_date;
  return Unchanged;
}

// Sends Block_size bytes of data and receives the reply into the same buffer. Block_size goes in
// as the request length and comes back as the length the controller states.
bool TCommunicator::KSR_Messages(int32_t& Block_size, std::span<uint8_t> data) {
  if (Block_size < 0 || static_cast<size_t>(Block_size) > data.size() ||
      Block_size > QLinkMaxRequestData - 2)
    return false;
  uint8_t Req[QLinkMaxRequestData];
  // The length word takes 2 bytes of the request, hence the limit of 1021 data bytes above.
  PutU16LE(Req, static_cast<uint16_t>(Block_size));
  std::copy_n(data.begin(), Block_size, Req + 2);
  if (!Request(cmdKSR_Messages, Req, 2u + static_cast<size_t>(Block_size))) return false;
  const TAnswerData A = LastAnswerData();
  // A reply with nothing after the length word is a failure, and Block_size is then left alone.
  if (A.Count <= 2) return false;
  const uint16_t m = GetU16LE(A.Bytes);
  Block_size = m;
  if (m > A.Count) return false;
  // Bytes past the answer read as 0: the answer buffer is zeroed.
  std::copy_n(A.Bytes + 2, std::min<size_t>(m, data.size()), data.begin());
  return true;
}

// ---- variables, discovery, password ----

bool TCommunicator::ReadRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                               std::span<const uint16_t> Addresses, std::span<uint8_t> data) {
  // Reads scattered variables in one request: three counts, then one 16-bit address per variable,
  // grouped by width. Three 1-byte, two 2-byte and one 4-byte variable take 6 + 12 = 18 bytes, and
  // the answer must hold at least 3 + 4 + 4 = 11.
  if (VarCount1 < 0 || VarCount2 < 0 || VarCount4 < 0) return false;
  const int64_t N = static_cast<int64_t>(VarCount1) + VarCount2 + VarCount4;
  // The request limit allows (1023 - 6) / 2 = 508 addresses. The first test keeps the loop below
  // inside Addresses.
  if (N > static_cast<int64_t>(Addresses.size()) || 6 + 2 * N > QLinkMaxRequestData) return false;
  uint8_t Req[QLinkMaxRequestData];
  PutU16LE(Req, static_cast<uint16_t>(VarCount1));
  PutU16LE(Req + 2, static_cast<uint16_t>(VarCount2));
  PutU16LE(Req + 4, static_cast<uint16_t>(VarCount4));
  for (int64_t k = 0; k < N; ++k) PutU16LE(Req + 6 + 2 * k, Addresses[k]);
  if (!Request(cmdReadRandom, Req, static_cast<size_t>(6 + 2 * N))) return false;
  const TAnswerData A = LastAnswerData();
  std::copy_n(A.Bytes, std::min(static_cast<size_t>(A.Count), data.size()), data.begin());
  return A.Count >= static_cast<int64_t>(VarCount1) + 2 * VarCount2 + 4 * VarCount4;
}

bool TCommunicator::WriteRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                                std::span<const uint16_t> Addresses,
                                std::span<const uint8_t> data) {
  // Same layout as ReadRandom with the values after the addresses, in the same group order. The
  // example of six variables there takes 18 + 11 = 29 bytes here, and the whole must fit in one
  // request.
  if (VarCount1 < 0 || VarCount2 < 0 || VarCount4 < 0) return false;
  const int64_t N = static_cast<int64_t>(VarCount1) + VarCount2 + VarCount4;
  const int64_t Values = static_cast<int64_t>(VarCount1) + 2 * VarCount2 + 4 * VarCount4;
  if (N > static_cast<int64_t>(Addresses.size()) || Values > static_cast<int64_t>(data.size()) ||
      6 + 2 * N + Values > QLinkMaxRequestData)
    return false;
  uint8_t Req[QLinkMaxRequestData];
  PutU16LE(Req, static_cast<uint16_t>(VarCount1));
  PutU16LE(Req + 2, static_cast<uint16_t>(VarCount2));
  PutU16LE(Req + 4, static_cast<uint16_t>(VarCount4));
  for (int64_t k = 0; k < N; ++k) PutU16LE(Req + 6 + 2 * k, Addresses[k]);
  std::copy_n(data.begin(), Values, Req + 6 + 2 * N);
  return Request(cmdWriteRandom, Req, static_cast<size_t>(6 + 2 * N + Values));
}

// Reads the list in batches and stores each value in its variable. If a batch fails, the earlier
// ones keep their new values and the later ones are not asked for. An empty list is a success.
bool TCommunicator::ReadVars(const TVemtaVarList* VarList) {
  if (VarList == nullptr) return false;
  for (int32_t First = 0; First < VarList->Count(); First += ReadVarsBatch) {
    const TRandomBatch Batch(*VarList, First, std::min(First + ReadVarsBatch, VarList->Count()));
    std::vector<uint8_t> Values(static_cast<size_t>(Batch.ValueBytes()));
    if (!ReadRandom(Batch.Count(0), Batch.Count(1), Batch.Count(2), Batch.Addresses, Values))
      return false;
    const uint8_t* p = Values.data();
    // The pointer runs on through all three loops, so their order must match that of Addresses.
    // ReadRandom has made sure that enough bytes arrived.
    for (TVemtaVar* Var : Batch.Vars[0]) Var->SetVemtaValue(*p++);
    for (TVemtaVar* Var : Batch.Vars[1]) {
      Var->SetVemtaValue(GetU16LE(p));
      p += 2;
    }
    for (TVemtaVar* Var : Batch.Vars[2]) {
      Var->SetVemtaValue(static_cast<int32_t>(GetU32LE(p)));
      p += 4;
    }
  }
  return true;
}

// Writes the variables in batches, whether or not a write was requested for them. Unlike ReadVars,
// an empty list gives false.
bool TCommunicator::WriteVars(const TVemtaVarList* VarList) {
  if (VarList == nullptr || VarList->Count() == 0) return false;
  for (int32_t First = 0; First < VarList->Count(); First += WriteVarsBatch) {
    const int32_t Last = std::min(First + WriteVarsBatch, VarList->Count());
    const TRandomBatch Batch(*VarList, First, Last);
    std::vector<uint8_t> Values(static_cast<size_t>(Batch.ValueBytes()));
    // Filled in the order of Batch.Addresses; changing one order without the other would write
    // values to the wrong variables.
    uint8_t* p = Values.data();
    for (const TVemtaVar* Var : Batch.Vars[0]) *p++ = static_cast<uint8_t>(Var->VemtaValue());
    for (const TVemtaVar* Var : Batch.Vars[1]) {
      PutU16LE(p, static_cast<uint16_t>(Var->VemtaValue()));
      p += 2;
    }
    for (const TVemtaVar* Var : Batch.Vars[2]) {
      PutU32LE(p, static_cast<uint32_t>(Var->VemtaValue()));
      p += 4;
    }
    const bool OK =
        WriteRandom(Batch.Count(0), Batch.Count(1), Batch.Count(2), Batch.Addresses, Values);
    // Refused or not, the batch's writes are not repeated on their own.
    for (int32_t k = First; k < Last; ++k)
      if (const auto& Var = (*VarList)[k]) Var->SetWriteReq(false);
    // Later batches are not sent and keep their write requests.
    if (!OK) return false;
  }
  return true;
}

// Writes one value through WriteData and does not change the value held by the variable. The write
// request is cleared whatever the result.
bool TCommunicator::WriteVar(TVemtaVar* AVar, const Variant& Value) {
  if (AVar == nullptr) return false;
  const int32_t v = ValueToVemtaValue(Value, AVar->Typ()).ToInt32();
  const auto Size = static_cast<uint16_t>(TransferWidth(AVar->Typ()));
  uint8_t Bytes[4];
  // Little-endian order puts the low bytes first, so the first Size bytes are the value in its own
  // width: -2 as a 2-byte type goes out as FE FF.
  PutU32LE(Bytes, static_cast<uint32_t>(v));
  const bool Result =
      WriteData(static_cast<uint16_t>(AVar->RealAddress()), Size, std::span(Bytes, Size));
  AVar->SetWriteReq(false);
  return Result;
}

// Sends a single ping to NAD 0 with no known address, so that SendFrame broadcasts it, and
// collects answers for the whole Timeout. The result is true even when nobody answered; the lists
// tell what was found.
bool TCommunicator::DetectVemtas(std::vector<std::string>& NADList,
                                 std::vector<std::string>& IPList, int32_t Timeout) {
  const int32_t SavedNAD = fVemtaNAD;
  const std::string SavedIP = fVemtaIP;
  const int32_t SavedWaitTime = fWaitTime;
  const int32_t SavedRetries = fNoRetries;
  fVemtaNAD = 0;
  fVemtaIP.clear();
  {
    std::lock_guard Lock(fMutex);
    fNADList.clear();
    fIPList.clear();
    fListVemtasReq = true;
  }
  fWaitTime = Timeout;
  // One ping only, since each repeat would make the same controllers answer and enter the lists
  // again.
  fNoRetries = 0;
  SendCommand(cmdPing);  // the answers are the result, not the ping's own outcome
  {
    std::lock_guard Lock(fMutex);
    // Switched off and copied under one lock, so no late answer can slip in between.
    fListVemtasReq = false;
    NADList = fNADList;
    IPList = fIPList;
  }
  // The caller's settings come back, so its controller stays selected after the search.
  fVemtaNAD = SavedNAD;
  fVemtaIP = SavedIP;
  fNoRetries = SavedRetries;
  fWaitTime = SavedWaitTime;
  return true;
}

// The ping answer carries the value as two bytes. An empty answer counts as 0, and any other
// length is a failure that leaves CRC untouched.
bool TCommunicator::GetVemtaPasswordCRC(uint16_t& CRC) {
  if (!Ping()) return false;
  const TAnswerData A = LastAnswerData();
  if (A.Count == 2) {
    CRC = GetU16LE(A.Bytes);
  } else if (A.Count == 0) {
    CRC = 0;
  } else {
    return false;
  }
  return true;
}

// ---- allocation archive ----

bool TCommunicator::ReadAlc(std::unique_ptr<TMemoryStream>& AlcStream) {
  AlcStream.reset();
  TCodeHeader Header;
  if (!ReadCodeHeader(Header) || !IsValidCodeHeader(Header) || Header.file_count == 0) return false;
  // Remembered here so that CheckDateNotChanged can later tell whether the program was replaced
  // after this read.
  fTransferDate = Header.transfer_date;
  TMemoryStream Table;
  if (!ReadCodeToStream(static_cast<int32_t>(Header.file_adr),
                        Header.file_count * CodeFileEntrySize, &Table))
    return false;
  for (int k = 0; k < Header.file_count; ++k) {
    const uint8_t* Entry = Table.Bytes().data() + k * CodeFileEntrySize;
    // In an entry the name stands at 0, its length at 32, the address at 34 and the size at 38.
    const uint16_t NameLength = GetU16LE(Entry + 32);
    const uint32_t FileAddress = GetU32LE(Entry + 34);
    const uint32_t FileSize = GetU32LE(Entry + 38);
    // The name field is 32 bytes wide, so a longer length would reach into the next fields. Such
    // entries and empty files are passed over.
    if (NameLength < 1 || NameLength > 32 || FileSize == 0) continue;
    if (std::string(reinterpret_cast<const char*>(Entry), NameLength) != AlcFileName) continue;
    // ReadCodeToStream takes signed values, and larger ones would turn negative in the cast.
    if (FileAddress > INT32_MAX || FileSize > INT32_MAX) return false;
    AlcStream = std::make_unique<TMemoryStream>();
    return ReadCodeToStream(static_cast<int32_t>(FileAddress), static_cast<int32_t>(FileSize),
                            AlcStream.get());
  }
  return false;
}

// Builds a variable list from the allocation archive. An archive that was not found, one with more
// or fewer than one entry, a damaged entry or a text without variables all give nullptr, so a
// returned list is never empty.
std::unique_ptr<TVemtaVarList> TCommunicator::AlcVarList(bool ArraysAsSingleVar) {
  auto List = std::make_unique<TVemtaVarList>();
  std::unique_ptr<TMemoryStream> Alc;
  if (ReadAlc(Alc)) {
    TZipFile Zip;
    // The span starts at the stream's position, which ReadCodeToStream has set back to 0.
    Zip.LoadFromStream(Alc->Bytes().subspan(Alc->Position()));
    if (Zip.Count() == 1) {
      std::string Text;
      bool Extracted = true;
      try {
        Text = Zip.GetUncompressed(0);
      } catch (const EZipFileError&) {
        Extracted = false;  // a damaged entry gives no variables
      }
      if (Extracted) {
        std::string Storage;
        List->LoadFromStr(SplitTextLines(DecodeTextBytes(Text, Storage)), fVemtaNAD,
                          ArraysAsSingleVar);
      }
    }
  }
  if (List->Count() == 0) return nullptr;
  return List;
}
