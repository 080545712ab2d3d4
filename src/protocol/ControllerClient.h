#pragma once

// The protocol client of one controller under its long-standing interface: one object that
// holds the exchange (QLinkClient), the command set (ControllerCommands) and the allocation
// download (AllocationDownload) and hands every call to the one that does the work.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model/ControllerVariable.h"
#include "net/EthernetAdapter.h"
#include "net/UdpSocket.h"
#include "protocol/AllocationDownload.h"
#include "protocol/CodeMemory.h"
#include "protocol/ControllerCommands.h"
#include "protocol/MemoryStream.h"
#include "protocol/QLinkClient.h"
#include "protocol/QLinkCodec.h"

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

using TCommProgressEvent = QLinkClient::ProgressHandler;
using TQLinkReadEvent = QLinkClient::FrameHandler;
using TComEvent = QLinkClient::EventHandler;
using TPumpHook = QLinkClient::EventHandler;

class TCommunicator {
 public:
  static constexpr int32_t DefaultVemtaPort = QLinkClient::kDefaultControllerPort;
  static constexpr int32_t DirectConnectionPort = QLinkClient::kDirectConnectionPort;
  static constexpr int32_t FlashInitWaitTime = ControllerCommands::kFlashInitWaitTime;
  static constexpr int ReadVarsBatch = ControllerCommands::kReadVarsBatch;
  static constexpr int WriteVarsBatch = ControllerCommands::kWriteVarsBatch;
  static constexpr int32_t CodeFileEntrySize = AllocationDownload::kFileEntrySize;

  TCommunicator() : fCommands(fClient), fDownload(fCommands) {}
  virtual ~TCommunicator() = default;
  TCommunicator(const TCommunicator&) = delete;
  TCommunicator& operator=(const TCommunicator&) = delete;

  QLinkClient& Client() { return fClient; }
  ControllerCommands& Commands() { return fCommands; }
  AllocationDownload& Download() { return fDownload; }
  const ExchangeError& LastError() const { return fClient.LastError(); }

  bool Open(const std::string& EthAdapterID) { return fClient.Open(EthAdapterID); }
  void Close() { fClient.Close(); }
  bool Connect() { return fCommands.Connect(); }
  bool Disconnect() { return fClient.Disconnect(); }
  bool BindEthernetAdapter(const std::string& IP, uint16_t /*Port*/) {
    return fClient.BindAdapter(IP);
  }
  void CancelAll() { fClient.CancelAll(); }

  bool SendCommand(uint8_t Command) { return fCommands.SendCommand(Command); }
  bool Ping() { return fCommands.Ping(); }
  bool StartLoader() { return SendCommand(cmdStartLoader); }
  bool StartKernel() { return SendCommand(cmdStartKernel); }
  bool StartPLC() { return SendCommand(cmdStartPLC); }
  bool StopPLC() { return SendCommand(cmdStopPLC); }
  bool DataInit() { return SendCommand(cmdDataInit); }
  bool FlashInit(uint8_t sector_flags, uint8_t clear_plc_var) {
    return fCommands.FlashInit(sector_flags, clear_plc_var);
  }
  bool ReadStatus(TSysStatus& sys_status, TPLCStatus& plc_status) {
    return fCommands.ReadStatus(sys_status, plc_status);
  }
  bool CheckIfVemtaIsRunning() { return fCommands.CheckRunning(); }
  bool ReadLoaderHeader(TLoaderHeader& H) { return fCommands.ReadLoaderHeader(H); }
  bool ReadKernelHeader(TKernelHeader& H) { return fCommands.ReadKernelHeader(H); }
  bool CheckModel() { return fCommands.CheckModel(); }
  bool ReadCode(uint16_t Seg_num, uint16_t Block_size, std::span<uint8_t> data) {
    return fCommands.ReadCode(Seg_num, Block_size, data);
  }
  bool WriteCode(uint16_t Seg_num, uint16_t Block_size, std::span<const uint8_t> data) {
    return fCommands.WriteCode(Seg_num, Block_size, data);
  }
  bool ReadData(uint16_t Block_addr, uint16_t Block_size, std::span<uint8_t> data) {
    return fCommands.ReadData(Block_addr, Block_size, data);
  }
  bool WriteData(uint16_t Block_addr, uint16_t Block_size, std::span<const uint8_t> data) {
    return fCommands.WriteData(Block_addr, Block_size, data);
  }
  bool ReadCodeToStream(int32_t Address, int32_t size, TMemoryStream* S) {
    return fCommands.ReadCodeToStream(Address, size, S);
  }
  bool SendCodeStream(uint32_t Address, const TMemoryStream* S) {
    return fCommands.SendCodeStream(Address, S);
  }
  bool ReadDataToStream(int32_t Address, int32_t size, TMemoryStream* S) {
    return fCommands.ReadDataToStream(Address, size, S);
  }
  bool SendDataStream(uint32_t Address, const TMemoryStream* S) {
    return fCommands.SendDataStream(Address, S);
  }
  bool ReadCodeHeader(TCodeHeader& H) { return fCommands.ReadCodeHeader(H); }
  bool ReadCodeHeaderShort(TCodeHeaderShort& H) { return fCommands.ReadCodeHeaderShort(H); }
  bool CheckCode() { return fCommands.CheckCode(); }
  bool CheckDateNotChanged() { return fCommands.CheckDateNotChanged(); }
  bool KSR_Messages(int32_t& Block_size, std::span<uint8_t> data) {
    return fCommands.KsrMessages(Block_size, data);
  }

  bool ReadRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                  std::span<const uint16_t> Addresses, std::span<uint8_t> data) {
    return fCommands.ReadRandom(VarCount1, VarCount2, VarCount4, Addresses, data);
  }
  bool WriteRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                   std::span<const uint16_t> Addresses, std::span<const uint8_t> data) {
    return fCommands.WriteRandom(VarCount1, VarCount2, VarCount4, Addresses, data);
  }
  bool ReadVars(const TVemtaVarList* VarList) { return fCommands.ReadVars(VarList); }
  bool WriteVars(const TVemtaVarList* VarList) { return fCommands.WriteVars(VarList); }
  bool WriteVar(TVemtaVar* AVar, const Variant& Value) { return fCommands.WriteVar(AVar, Value); }
  bool DetectVemtas(std::vector<std::string>& NADList, std::vector<std::string>& IPList,
                    int32_t Timeout) {
    return fCommands.DetectControllers(NADList, IPList, Timeout);
  }
  bool GetVemtaPasswordCRC(uint16_t& CRC) { return fCommands.ReadPasswordCrc(CRC); }

  // The archive's bytes with the position at 0; none on failure.
  bool ReadAlc(std::unique_ptr<TMemoryStream>& AlcStream);
  // nullptr when nothing was read; EAlcParseError passes to the caller.
  std::unique_ptr<TVemtaVarList> GetAlcVarList() { return AlcVarList(false); }
  std::unique_ptr<TVemtaVarList> GetAlcVarListArraysAsSingleVar() { return AlcVarList(true); }

  TMessageDirection ResponseErrorCode() const { return fClient.ResponseCode(); }
  int32_t VemtaNAD() const { return fClient.ControllerNad(); }
  void SetVemtaNAD(int32_t Value) { fClient.SetControllerNad(Value); }
  const std::string& VemtaStaticIP() const { return fClient.StaticAddress(); }
  void SetVemtaStaticIP(const std::string& Value) { fClient.SetStaticAddress(Value); }
  int32_t VemtaPort() const { return fClient.ControllerPort(); }
  void SetVemtaPort(int32_t Value) { fClient.SetControllerPort(Value); }
  const std::string& VemtaIP() const { return fClient.ControllerIp(); }
  void SetVemtaIP(const std::string& Value) { fClient.SetControllerIp(Value); }
  int32_t NoRetires() const { return fClient.Retries(); }
  void SetNoRetires(int32_t Value) { fClient.SetRetries(Value); }
  int32_t WaitTime() const { return fClient.WaitTime(); }
  void SetWaitTime(int32_t Value) { fClient.SetWaitTime(Value); }
  bool AutoChangeEthAdapter() const { return fClient.AutoChangeAdapter(); }
  void SetAutoChangeEthAdapter(bool Value) { fClient.SetAutoChangeAdapter(Value); }
  uint16_t PasswordCRC() const { return fClient.PasswordCrc(); }
  void SetPasswordCRC(uint16_t Value) { fClient.SetPasswordCrc(Value); }
  bool LogToFile() const { return fClient.TraceToFile(); }
  void SetLogToFile(bool Value) { fClient.SetTraceToFile(Value); }
  int32_t Port() const { return fClient.LocalPort(); }
  void SetPort(int32_t Value) { fClient.SetLocalPort(Value); }
  bool DirectConnection() const { return fClient.DirectConnection(); }
  void SetDirectConnection(bool Value) { fClient.SetDirectConnection(Value); }
  TEthernetAdapterInfo& EthAdapter() { return fClient.Adapter(); }
  uint32_t TransferDate() const { return fCommands.TransferDate(); }
  uint16_t VemtaModel() const { return fCommands.Model(); }
  uint32_t CodeStartAddr() const { return fCommands.CodeStartAddress(); }
  TCommState CommState() const;
  std::string HostIP() const { return fClient.HostIp(); }
  int32_t HostPort() const { return fClient.HostPort(); }

  void SetOnProgress(TCommProgressEvent Handler) { fClient.SetOnProgress(std::move(Handler)); }
  void SetOnQLinkRead(TQLinkReadEvent Handler) { fClient.SetOnFrame(std::move(Handler)); }
  void SetOnRecieve(TComEvent Handler) { fClient.SetOnReceive(std::move(Handler)); }
  void SetOnSend(TComEvent Handler) { fClient.SetOnSend(std::move(Handler)); }
  void SetPumpHook(TPumpHook Hook) { fClient.SetPumpHook(std::move(Hook)); }

  void SetTraceFolder(const std::string& Folder) { fClient.SetTraceFolder(Folder); }
  std::string TraceFolder() const { return fClient.TraceFolder(); }

 private:
  std::unique_ptr<TVemtaVarList> AlcVarList(bool ArraysAsSingleVar);

  QLinkClient fClient;
  ControllerCommands fCommands;
  AllocationDownload fDownload;
};
