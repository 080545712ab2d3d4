#pragma once

// The protocol client of one controller: its UDP socket, where requests go, the
// request/answer exchange with retries, the command set, block transfers of code and data
// memory, variable reads and writes, discovery and the allocation archive download.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "hCodeMemory.h"
#include "uEthernetUtils.h"
#include "uMemoryStream.h"
#include "uQLink.h"
#include "uUDPSocket.h"
#include "uVemtaVars.h"

// Only csREADY, csWAITING and csRECEIVING are ever entered.
enum TCommState : uint8_t {
  csNONE,
  csIDLE,
  csREADY,
  csSENDING,
  csWAITING,
  csRECEIVING,
  csNEWMESSAGE
};

using TCommProgressEvent =
    std::function<void(uint32_t Progress, uint32_t ProgressMax, bool& Cancel)>;
using TQLinkReadEvent = std::function<void(
    const std::string& IP, int32_t Port, int32_t FromNAD, int32_t ToNAD, TMessageDirection MsgDir,
    TMessageType MsgType, const std::string& RecMessage, const std::string& Data)>;
using TComEvent = std::function<void()>;
// Run by the waiting thread at least once a millisecond, so the program's own events are
// processed while an answer is awaited.
using TPumpHook = std::function<void()>;

class TCommunicator {
 public:
  static constexpr int32_t DefaultVemtaPort = 8442;
  static constexpr int32_t DirectConnectionPort = 65535;
  // The receive text is thrown away beyond this (1042 bytes, the largest frame).
  static constexpr size_t MaxReceiveText = 2 * QLinkFrameBufSize;
  static constexpr int32_t FlashInitWaitTime = 10000;
  static constexpr int ReadVarsBatch = 200;
  static constexpr int WriteVarsBatch = 100;
  static constexpr int32_t CodeFileEntrySize = 46;

  TCommunicator();
  virtual ~TCommunicator();
  TCommunicator(const TCommunicator&) = delete;
  TCommunicator& operator=(const TCommunicator&) = delete;

  // Binding and addressing.
  bool Open(const std::string& EthAdapterID);
  void Close();
  bool Connect();
  bool Disconnect();
  bool BindEthernetAdapter(const std::string& IP, uint16_t Port);
  // Ends the wait in progress (from any thread); that wait fails.
  void CancelAll();

  // Commands.
  bool SendCommand(uint8_t Command);
  bool Ping() { return SendCommand(cmdPing); }
  bool StartLoader() { return SendCommand(cmdStartLoader); }
  bool StartKernel() { return SendCommand(cmdStartKernel); }
  bool StartPLC() { return SendCommand(cmdStartPLC); }
  bool StopPLC() { return SendCommand(cmdStopPLC); }
  bool DataInit() { return SendCommand(cmdDataInit); }
  bool FlashInit(uint8_t sector_flags, uint8_t clear_plc_var);
  bool ReadStatus(TSysStatus& sys_status, TPLCStatus& plc_status);
  bool CheckIfVemtaIsRunning();
  bool ReadLoaderHeader(TLoaderHeader& loaderHeader);
  bool ReadKernelHeader(TKernelHeader& kernelHeader);
  bool CheckModel();
  bool ReadCode(uint16_t Seg_num, uint16_t Block_size, std::span<uint8_t> data);
  bool WriteCode(uint16_t Seg_num, uint16_t Block_size, std::span<const uint8_t> data);
  bool ReadData(uint16_t Block_addr, uint16_t Block_size, std::span<uint8_t> data);
  bool WriteData(uint16_t Block_addr, uint16_t Block_size, std::span<const uint8_t> data);
  bool ReadCodeToStream(int32_t Address, int32_t size, TMemoryStream* DataStream);
  bool SendCodeStream(uint32_t Address, const TMemoryStream* DataStream);
  bool ReadDataToStream(int32_t Address, int32_t size, TMemoryStream* DataStream);
  bool SendDataStream(uint32_t Address, const TMemoryStream* DataStream);
  bool ReadCodeHeader(TCodeHeader& CodeHead);
  bool ReadCodeHeaderShort(TCodeHeaderShort& CodeHead);
  bool CheckCode();
  bool CheckDateNotChanged();
  bool KSR_Messages(int32_t& Block_size, std::span<uint8_t> data);

  // Variables, discovery and password.
  bool ReadRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                  std::span<const uint16_t> Addresses, std::span<uint8_t> data);
  bool WriteRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                   std::span<const uint16_t> Addresses, std::span<const uint8_t> data);
  bool ReadVars(const TVemtaVarList* VarList);
  bool WriteVars(const TVemtaVarList* VarList);
  // Raises what the value conversion raises.
  bool WriteVar(TVemtaVar* AVar, const Variant& Value);
  bool DetectVemtas(std::vector<std::string>& NADList, std::vector<std::string>& IPList,
                    int32_t Timeout);
  bool GetVemtaPasswordCRC(uint16_t& CRC);

  // Allocation archive.
  bool ReadAlc(std::unique_ptr<TMemoryStream>& AlcStream);
  // nullptr when nothing was read; EAlcParseError passes to the caller.
  std::unique_ptr<TVemtaVarList> GetAlcVarList() { return AlcVarList(false); }
  std::unique_ptr<TVemtaVarList> GetAlcVarListArraysAsSingleVar() { return AlcVarList(true); }

  // Properties.
  TMessageDirection ResponseErrorCode() const;
  int32_t VemtaNAD() const { return fVemtaNAD; }
  void SetVemtaNAD(int32_t Value);
  const std::string& VemtaStaticIP() const { return fVemtaStaticIP; }
  void SetVemtaStaticIP(const std::string& Value);
  int32_t VemtaPort() const { return fVemtaPort; }
  void SetVemtaPort(int32_t Value) { fVemtaPort = Value; }
  const std::string& VemtaIP() const { return fVemtaIP; }
  void SetVemtaIP(const std::string& Value) { fVemtaIP = Value; }
  int32_t NoRetires() const { return fNoRetries; }
  void SetNoRetires(int32_t Value) { fNoRetries = Value; }
  int32_t WaitTime() const { return fWaitTime; }
  void SetWaitTime(int32_t Value) { fWaitTime = Value; }
  bool AutoChangeEthAdapter() const { return fAutoChangeEthAdapter; }
  void SetAutoChangeEthAdapter(bool Value) { fAutoChangeEthAdapter = Value; }
  uint16_t PasswordCRC() const { return fPasswordCRC; }
  void SetPasswordCRC(uint16_t Value) { fPasswordCRC = Value; }
  bool LogToFile() const { return fLogToFile.load(); }
  void SetLogToFile(bool Value) { fLogToFile.store(Value); }
  int32_t Port() const { return fPort; }
  void SetPort(int32_t Value) { fPort = Value; }
  bool DirectConnection() const { return fDirectConnection; }
  void SetDirectConnection(bool Value);
  TEthernetAdapterInfo& EthAdapter() { return fEthAdapter; }
  uint32_t TransferDate() const { return fTransferDate; }
  uint16_t VemtaModel() const { return fVemtaModel; }
  uint32_t CodeStartAddr() const { return fCodeStartAddr; }
  TCommState CommState() const;
  std::string HostIP() const;
  int32_t HostPort() const;

  // Events. OnRecieve and OnQLinkRead run on the socket's listener thread, OnQLinkRead
  // before the answer it reports releases the wait; what they refer to must outlive the
  // client's socket.
  void SetOnProgress(TCommProgressEvent Handler) { fOnProgress = std::move(Handler); }
  void SetOnQLinkRead(TQLinkReadEvent Handler);
  void SetOnRecieve(TComEvent Handler);
  void SetOnSend(TComEvent Handler) { fOnSend = std::move(Handler); }
  void SetPumpHook(TPumpHook Hook) { fPumpHook = std::move(Hook); }

  // Folder of the trace file "q-link.log"; the program's own folder unless set.
  void SetTraceFolder(const std::string& Folder);
  std::string TraceFolder() const;

 private:
  bool SendRequest(const uint8_t* Frame, uint16_t Len);
  // Prepares the exchange state for an answer; done before the request goes out, so that
  // an answer arriving at once is not missed.
  void ArmWait();
  bool WaitForAnswer(int32_t AWaitTime);
  void UDPReadHandler(const uint8_t* Data, size_t Count, const TUDPPacketInfo& Info);
  struct TAcceptedFrame;
  // Takes the frames at the front of RecMessage; fMutex held. True when one of them is the
  // answer that ends the wait (its fields are stored, the state is not changed yet).
  // Accepted, when given, receives a copy of every frame taken, for OnQLinkRead.
  bool TakeFrames(const TUDPPacketInfo& Info, std::vector<TAcceptedFrame>* Accepted,
                  std::vector<std::string>& Ignored);
  // Sends the frame by the destination rules; Destination is set first, for the trace.
  void SendFrame(const uint8_t* Frame, uint16_t Len, std::string& Destination);
  void RotateEthAdapter();
  void ReportProgress(uint32_t A, uint32_t B, bool& Cancel, uint32_t C);
  void TraceToFile(const std::string& Line);

  // One request with the given command data; its answer's data is then LastAnswerData.
  bool Request(uint8_t Command, const uint8_t* Data, size_t Count);
  struct TAnswerData {
    uint8_t Bytes[QLinkFrameBufSize] = {};
    int Count = 0;
  };
  TAnswerData LastAnswerData() const;
  bool WriteBlock(uint8_t Command, uint16_t Addr, uint16_t Block_size,
                  std::span<const uint8_t> data);
  bool ReadBlock(uint8_t Command, uint16_t Addr, uint16_t Block_size, std::span<uint8_t> data);
  bool SendStream(uint32_t Address, const TMemoryStream* DataStream, bool Code);
  template <typename Read>
  bool Retry(int Tries, Read ReadOnce);
  bool IsValidCodeHeader(const TCodeHeaderShort& Header) const;
  std::unique_ptr<TVemtaVarList> AlcVarList(bool ArraysAsSingleVar);

  TUDPSocket fUDPDriver;
  TEthernetAdapterInfo fEthAdapter;
  int32_t fPort = 0;

  // The exchange state, shared with the listener thread: fMutex guards every field down
  // to fIPList. The handler publishes an answer and the state change under one lock, and
  // the waiter reads the answer only after it has seen the state change.
  mutable std::mutex fMutex;
  std::condition_variable fStateChanged;
  TCommState fCommState = csREADY;
  bool fWaiting = false;         // a request is out and its answer is awaited
  bool fAnswerAccepted = false;  // an answer ended the current wait
  uint32_t fWaitSerial = 0;      // counts the waits, so a release finds its own
  int32_t fRequestNAD = -1;      // receiver of the request awaited
  std::string RecMessage;
  std::string fLastAnswer;
  std::string fLastIP;
  int32_t fLastPort = 0;
  std::string fLastData;
  int32_t fSenderNAD = 0;
  int32_t fReceiverNAD = 0;
  TMessageDirection fResponseErrorCode = md_REQ;
  std::string fHostIp;
  int32_t fHostPort = 0;
  bool fListVemtasReq = false;
  std::vector<std::string> fNADList, fIPList;
  TQLinkReadEvent fOnQLinkRead;
  TComEvent fOnRecieve;

  std::string fVemtaIP;
  int32_t fVemtaPort = DefaultVemtaPort;
  int32_t fVemtaNAD = -1;
  uint16_t fVemtaModel = 0;
  uint32_t fTransferDate = 0;
  uint16_t fPasswordCRC = 0;
  std::string fVemtaStaticIP;
  TCommProgressEvent fOnProgress;
  TComEvent fOnSend;
  TPumpHook fPumpHook;
  TEthernetAdapterInfoList fEthAdapterList;
  int32_t fWaitTime = 1000;
  int32_t fNoRetries = 3;
  bool fDirectConnection = false;
  bool fAutoChangeEthAdapter = false;
  std::atomic<bool> fLogToFile{false};
  uint32_t fCodeStartAddr = 0;

  mutable std::mutex fTraceMutex;  // one trace line at a time, from either thread
  std::string fTraceFolder;
};
