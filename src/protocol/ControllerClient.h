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

// Only kClientReady, kClientWaiting and kClientReceiving are ever entered.
enum ClientState : uint8_t {
  kClientNone,
  kClientIdle,
  kClientReady,
  kClientSending,
  kClientWaiting,
  kClientReceiving,
  kClientNewMessage
};

using ClientProgressHandler = QLinkClient::ProgressHandler;
using QLinkReadHandler = QLinkClient::FrameHandler;
using ClientEvent = QLinkClient::EventHandler;
using PumpHook = QLinkClient::EventHandler;

class ControllerClient {
 public:
  static constexpr int32_t DefaultControllerPort = QLinkClient::kDefaultControllerPort;
  static constexpr int32_t DirectConnectionPort = QLinkClient::kDirectConnectionPort;
  static constexpr int32_t FlashInitWaitTime = ControllerCommands::kFlashInitWaitTime;
  static constexpr int ReadVarsBatch = ControllerCommands::kReadVarsBatch;
  static constexpr int WriteVarsBatch = ControllerCommands::kWriteVarsBatch;
  static constexpr int32_t CodeFileEntrySize = AllocationDownload::kFileEntrySize;

  ControllerClient() : commands_(client_), download_(commands_) {}
  virtual ~ControllerClient() = default;
  ControllerClient(const ControllerClient&) = delete;
  ControllerClient& operator=(const ControllerClient&) = delete;

  QLinkClient& Client() { return client_; }
  ControllerCommands& Commands() { return commands_; }
  AllocationDownload& Download() { return download_; }
  const ExchangeError& LastError() const { return client_.LastError(); }

  bool Open(const std::string& EthAdapterID) { return client_.Open(EthAdapterID); }
  void Close() { client_.Close(); }
  bool Connect() { return commands_.Connect(); }
  bool Disconnect() { return client_.Disconnect(); }
  bool BindEthernetAdapter(const std::string& IP, uint16_t /*Port*/) {
    return client_.BindAdapter(IP);
  }
  void CancelAll() { client_.CancelAll(); }

  bool SendCommand(uint8_t Command) { return commands_.SendCommand(Command); }
  bool Ping() { return commands_.Ping(); }
  bool StartLoader() { return SendCommand(kStartLoader); }
  bool StartKernel() { return SendCommand(kStartKernel); }
  bool StartPLC() { return SendCommand(kStartPlc); }
  bool StopPLC() { return SendCommand(kStopPlc); }
  bool DataInit() { return SendCommand(kDataInit); }
  bool FlashInit(uint8_t sector_flags, uint8_t clear_plc_var) {
    return commands_.FlashInit(sector_flags, clear_plc_var);
  }
  bool ReadStatus(SystemStatus& sys_status, PlcStatus& plc_status) {
    return commands_.ReadStatus(sys_status, plc_status);
  }
  bool CheckIfControllerIsRunning() { return commands_.CheckRunning(); }
  bool ReadLoaderHeader(LoaderHeader& H) { return commands_.ReadLoaderHeader(H); }
  bool ReadKernelHeader(KernelHeader& H) { return commands_.ReadKernelHeader(H); }
  bool CheckModel() { return commands_.CheckModel(); }
  bool ReadCode(uint16_t Seg_num, uint16_t Block_size, std::span<uint8_t> data) {
    return commands_.ReadCode(Seg_num, Block_size, data);
  }
  bool WriteCode(uint16_t Seg_num, uint16_t Block_size, std::span<const uint8_t> data) {
    return commands_.WriteCode(Seg_num, Block_size, data);
  }
  bool ReadData(uint16_t Block_addr, uint16_t Block_size, std::span<uint8_t> data) {
    return commands_.ReadData(Block_addr, Block_size, data);
  }
  bool WriteData(uint16_t Block_addr, uint16_t Block_size, std::span<const uint8_t> data) {
    return commands_.WriteData(Block_addr, Block_size, data);
  }
  bool ReadCodeToStream(int32_t Address, int32_t size, MemoryStream* S) {
    return commands_.ReadCodeToStream(Address, size, S);
  }
  bool SendCodeStream(uint32_t Address, const MemoryStream* S) {
    return commands_.SendCodeStream(Address, S);
  }
  bool ReadDataToStream(int32_t Address, int32_t size, MemoryStream* S) {
    return commands_.ReadDataToStream(Address, size, S);
  }
  bool SendDataStream(uint32_t Address, const MemoryStream* S) {
    return commands_.SendDataStream(Address, S);
  }
  bool ReadCodeHeader(CodeHeader& H) { return commands_.ReadCodeHeader(H); }
  bool ReadCodeHeaderShort(CodeHeaderShort& H) { return commands_.ReadCodeHeaderShort(H); }
  bool CheckCode() { return commands_.CheckCode(); }
  bool CheckDateNotChanged() { return commands_.CheckDateNotChanged(); }
  bool KsrMessages(int32_t& Block_size, std::span<uint8_t> data) {
    return commands_.KsrMessages(Block_size, data);
  }

  bool ReadRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                  std::span<const uint16_t> Addresses, std::span<uint8_t> data) {
    return commands_.ReadRandom(VarCount1, VarCount2, VarCount4, Addresses, data);
  }
  bool WriteRandom(int32_t VarCount1, int32_t VarCount2, int32_t VarCount4,
                   std::span<const uint16_t> Addresses, std::span<const uint8_t> data) {
    return commands_.WriteRandom(VarCount1, VarCount2, VarCount4, Addresses, data);
  }
  bool ReadVars(const ControllerVariableList* VarList) { return commands_.ReadVars(VarList); }
  bool WriteVars(const ControllerVariableList* VarList) { return commands_.WriteVars(VarList); }
  bool WriteVar(ControllerVariable* var, const Variant& Value) {
    return commands_.WriteVar(var, Value);
  }
  bool DetectControllers(std::vector<std::string>& NADList, std::vector<std::string>& IPList,
                         int32_t Timeout) {
    return commands_.DetectControllers(NADList, IPList, Timeout);
  }
  bool GetControllerPasswordCRC(uint16_t& CRC) { return commands_.ReadPasswordCrc(CRC); }

  // The archive's bytes with the position at 0; none on failure.
  bool ReadAlc(std::unique_ptr<MemoryStream>& AlcStream);
  // nullptr when nothing was read; AlcParseError passes to the caller.
  std::unique_ptr<ControllerVariableList> GetAlcVarList() { return AlcVarList(false); }
  std::unique_ptr<ControllerVariableList> GetAlcVarListArraysAsSingleVar() {
    return AlcVarList(true);
  }

  MessageDirection ResponseErrorCode() const { return client_.ResponseCode(); }
  int32_t ControllerNAD() const { return client_.ControllerNad(); }
  void SetControllerNAD(int32_t Value) { client_.SetControllerNad(Value); }
  const std::string& ControllerStaticIP() const { return client_.StaticAddress(); }
  void SetControllerStaticIP(const std::string& Value) { client_.SetStaticAddress(Value); }
  int32_t ControllerPort() const { return client_.ControllerPort(); }
  void SetControllerPort(int32_t Value) { client_.SetControllerPort(Value); }
  const std::string& ControllerIP() const { return client_.ControllerIp(); }
  void SetControllerIP(const std::string& Value) { client_.SetControllerIp(Value); }
  int32_t RetryCount() const { return client_.Retries(); }
  void SetRetryCount(int32_t Value) { client_.SetRetries(Value); }
  int32_t WaitTime() const { return client_.WaitTime(); }
  void SetWaitTime(int32_t Value) { client_.SetWaitTime(Value); }
  bool AutoChangeEthAdapter() const { return client_.AutoChangeAdapter(); }
  void SetAutoChangeEthAdapter(bool Value) { client_.SetAutoChangeAdapter(Value); }
  uint16_t PasswordCRC() const { return client_.PasswordCrc(); }
  void SetPasswordCRC(uint16_t Value) { client_.SetPasswordCrc(Value); }
  bool LogToFile() const { return client_.TraceToFile(); }
  void SetLogToFile(bool Value) { client_.SetTraceToFile(Value); }
  int32_t Port() const { return client_.LocalPort(); }
  void SetPort(int32_t Value) { client_.SetLocalPort(Value); }
  bool DirectConnection() const { return client_.DirectConnection(); }
  void SetDirectConnection(bool Value) { client_.SetDirectConnection(Value); }
  EthernetAdapter& EthAdapter() { return client_.Adapter(); }
  uint32_t TransferDate() const { return commands_.TransferDate(); }
  uint16_t ControllerModel() const { return commands_.Model(); }
  uint32_t CodeStartAddr() const { return commands_.CodeStartAddress(); }
  ClientState CommState() const;
  std::string HostIP() const { return client_.HostIp(); }
  int32_t HostPort() const { return client_.HostPort(); }

  void SetOnProgress(ClientProgressHandler Handler) { client_.SetOnProgress(std::move(Handler)); }
  void SetOnQLinkRead(QLinkReadHandler Handler) { client_.SetOnFrame(std::move(Handler)); }
  void SetOnReceive(ClientEvent Handler) { client_.SetOnReceive(std::move(Handler)); }
  void SetOnSend(ClientEvent Handler) { client_.SetOnSend(std::move(Handler)); }
  void SetPumpHook(PumpHook Hook) { client_.SetPumpHook(std::move(Hook)); }

  void SetTraceFolder(const std::string& Folder) { client_.SetTraceFolder(Folder); }
  std::string TraceFolder() const { return client_.TraceFolder(); }

 private:
  std::unique_ptr<ControllerVariableList> AlcVarList(bool ArraysAsSingleVar);

  QLinkClient client_;
  ControllerCommands commands_;
  AllocationDownload download_;
};
