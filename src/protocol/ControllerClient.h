/*
 * Forwards calls to three members chained together: the commands are built on the client, and the
 * download on the commands. Settings such as the NAD, the wait time or the retries go to that one
 * client. The accessors hand out the members themselves, so work done through them and work done
 * through this object share the same exchange and the same last error. Only the state mapping and
 * the allocation reads have logic of their own.
 */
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
  // CommState reports this for every exchange state other than waiting and receiving, so it does
  // not prove that a connection is open.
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
  // These repeat the constants of the classes that use them, so a change there carries over to
  // callers of this class.
  static constexpr int32_t kDefaultControllerPort = QLinkClient::kDefaultControllerPort;
  static constexpr int32_t kDirectConnectionPort = QLinkClient::kDirectConnectionPort;
  static constexpr int32_t kFlashInitWaitTime = ControllerCommands::kFlashInitWaitTime;
  static constexpr int kReadVarsBatch = ControllerCommands::kReadVarsBatch;
  static constexpr int kWriteVarsBatch = ControllerCommands::kWriteVarsBatch;
  static constexpr int32_t kCodeFileEntrySize = AllocationDownload::kFileEntrySize;

  ControllerClient() : commands_(client_), download_(commands_) {}
  virtual ~ControllerClient() = default;
  // Copying is ruled out because download_ holds a reference to commands_ of the same object; a
  // copied member would go on working with the source object's exchange.
  ControllerClient(const ControllerClient&) = delete;
  ControllerClient& operator=(const ControllerClient&) = delete;

  QLinkClient& Client() { return client_; }
  ControllerCommands& Commands() { return commands_; }
  AllocationDownload& Download() { return download_; }
  // Errors that AllocationDownload records appear here too, since it reports through the same
  // client. The result is a reference, so copy it if it must be kept across later calls.
  const ExchangeError& LastError() const { return client_.LastError(); }

  bool Open(const std::string& eth_adapter_id) { return client_.Open(eth_adapter_id); }
  void Close() { client_.Close(); }
  // Runs through the command set, while Open, Close and Disconnect go straight to the client.
  bool Connect() { return commands_.Connect(); }
  bool Disconnect() { return client_.Disconnect(); }
  // The port argument is ignored and only the address is passed on; the local port is set with
  // SetPort.
  bool BindEthernetAdapter(const std::string& ip, uint16_t /*Port*/) {
    return client_.BindAdapter(ip);
  }
  void CancelAll() { client_.CancelAll(); }

  bool SendCommand(uint8_t command) { return commands_.SendCommand(command); }
  bool Ping() { return commands_.Ping(); }
  // This and the next four calls differ only in the command byte given to SendCommand, and they
  // return its result unchanged.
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
  bool ReadLoaderHeader(LoaderHeader& h) { return commands_.ReadLoaderHeader(h); }
  bool ReadKernelHeader(KernelHeader& h) { return commands_.ReadKernelHeader(h); }
  bool CheckModel() { return commands_.CheckModel(); }
  // Code blocks are chosen by segment number, whereas ReadData and WriteData take a block address.
  // The stream calls below take a plain address and size instead.
  bool ReadCode(uint16_t seg_num, uint16_t block_size, std::span<uint8_t> data) {
    return commands_.ReadCode(seg_num, block_size, data);
  }
  bool WriteCode(uint16_t seg_num, uint16_t block_size, std::span<const uint8_t> data) {
    return commands_.WriteCode(seg_num, block_size, data);
  }
  bool ReadData(uint16_t block_addr, uint16_t block_size, std::span<uint8_t> data) {
    return commands_.ReadData(block_addr, block_size, data);
  }
  bool WriteData(uint16_t block_addr, uint16_t block_size, std::span<const uint8_t> data) {
    return commands_.WriteData(block_addr, block_size, data);
  }
  // Address and size are signed here, although the wire headers and file entries hold them
  // unsigned. ReadArchive therefore skips the read when an archive entry's value exceeds
  // INT32_MAX.
  bool ReadCodeToStream(int32_t address, int32_t size, MemoryStream* s) {
    return commands_.ReadCodeToStream(address, size, s);
  }
  bool SendCodeStream(uint32_t address, const MemoryStream* s) {
    return commands_.SendCodeStream(address, s);
  }
  bool ReadDataToStream(int32_t address, int32_t size, MemoryStream* s) {
    return commands_.ReadDataToStream(address, size, s);
  }
  bool SendDataStream(uint32_t address, const MemoryStream* s) {
    return commands_.SendDataStream(address, s);
  }
  bool ReadCodeHeader(CodeHeader& h) { return commands_.ReadCodeHeader(h); }
  bool ReadCodeHeaderShort(CodeHeaderShort& h) { return commands_.ReadCodeHeaderShort(h); }
  bool CheckCode() { return commands_.CheckCode(); }
  bool CheckDateNotChanged() { return commands_.CheckDateNotChanged(); }
  // block_size is passed by reference, so the call can change the caller's variable.
  bool KsrMessages(int32_t& block_size, std::span<uint8_t> data) {
    return commands_.KsrMessages(block_size, data);
  }

  // One address span and one data span serve all three counts, so their contents must be laid out
  // to match the counts. WriteRandom takes the same arguments, with data as input.
  bool ReadRandom(int32_t var_count1, int32_t var_count2, int32_t var_count4,
                  std::span<const uint16_t> addresses, std::span<uint8_t> data) {
    return commands_.ReadRandom(var_count1, var_count2, var_count4, addresses, data);
  }
  bool WriteRandom(int32_t var_count1, int32_t var_count2, int32_t var_count4,
                   std::span<const uint16_t> addresses, std::span<const uint8_t> data) {
    return commands_.WriteRandom(var_count1, var_count2, var_count4, addresses, data);
  }
  bool ReadVars(const ControllerVariableList* var_list) { return commands_.ReadVars(var_list); }
  bool WriteVars(const ControllerVariableList* var_list) { return commands_.WriteVars(var_list); }
  bool WriteVar(ControllerVariable* var, const Variant& value) {
    return commands_.WriteVar(var, value);
  }
  bool DetectControllers(std::vector<std::string>& nad_list, std::vector<std::string>& ip_list,
                         int32_t timeout) {
    return commands_.DetectControllers(nad_list, ip_list, timeout);
  }
  // Asks through the command set, while PasswordCRC returns the value held by the client. This
  // wrapper does not itself pass the result to SetPasswordCRC.
  bool GetControllerPasswordCRC(uint16_t& crc) { return commands_.ReadPasswordCrc(crc); }

  // The archive's bytes with the position at 0; none on failure.
  bool ReadAlc(std::unique_ptr<MemoryStream>& alc_stream);
  // nullptr when nothing was read; AlcParseError passes to the caller.
  std::unique_ptr<ControllerVariableList> GetAlcVarList() { return AlcVarList(false); }
  // Differs from GetAlcVarList only in the flag that ends up in LoadFromStr. Besides
  // AlcParseError, a ZipFileError from a damaged archive also reaches the caller of either one.
  std::unique_ptr<ControllerVariableList> GetAlcVarListArraysAsSingleVar() {
    return AlcVarList(true);
  }

  MessageDirection ResponseErrorCode() const { return client_.ResponseCode(); }
  // AlcVarList also passes this number to the list it loads, so set the NAD before asking for the
  // variables.
  int32_t ControllerNAD() const { return client_.ControllerNad(); }
  void SetControllerNAD(int32_t value) { client_.SetControllerNad(value); }
  // The static address and the one behind ControllerIP are separate settings of the client;
  // setting one here does not call the setter of the other.
  const std::string& ControllerStaticIP() const { return client_.StaticAddress(); }
  void SetControllerStaticIP(const std::string& value) { client_.SetStaticAddress(value); }
  int32_t ControllerPort() const { return client_.ControllerPort(); }
  void SetControllerPort(int32_t value) { client_.SetControllerPort(value); }
  const std::string& ControllerIP() const { return client_.ControllerIp(); }
  void SetControllerIP(const std::string& value) { client_.SetControllerIp(value); }
  int32_t RetryCount() const { return client_.Retries(); }
  void SetRetryCount(int32_t value) { client_.SetRetries(value); }
  int32_t WaitTime() const { return client_.WaitTime(); }
  void SetWaitTime(int32_t value) { client_.SetWaitTime(value); }
  bool AutoChangeEthAdapter() const { return client_.AutoChangeAdapter(); }
  void SetAutoChangeEthAdapter(bool value) { client_.SetAutoChangeAdapter(value); }
  uint16_t PasswordCRC() const { return client_.PasswordCrc(); }
  void SetPasswordCRC(uint16_t value) { client_.SetPasswordCrc(value); }
  bool LogToFile() const { return client_.TraceToFile(); }
  void SetLogToFile(bool value) { client_.SetTraceToFile(value); }
  // This is the port on the local side; the controller's side is ControllerPort.
  int32_t Port() const { return client_.LocalPort(); }
  void SetPort(int32_t value) { client_.SetLocalPort(value); }
  bool DirectConnection() const { return client_.DirectConnection(); }
  void SetDirectConnection(bool value) { client_.SetDirectConnection(value); }
  EthernetAdapter& EthAdapter() { return client_.Adapter(); }
  // ReadArchive records this date as soon as it has a valid code header with a file table, so the
  // value can change even when the archive read then fails.
  uint32_t TransferDate() const { return commands_.TransferDate(); }
  uint16_t ControllerModel() const { return commands_.Model(); }
  uint32_t CodeStartAddr() const { return commands_.CodeStartAddress(); }
  // Worked out from the exchange on each call; no state is stored in this class.
  ClientState CommState() const;
  std::string HostIP() const { return client_.HostIp(); }
  int32_t HostPort() const { return client_.HostPort(); }

  void SetOnProgress(ClientProgressHandler handler) { client_.SetOnProgress(std::move(handler)); }
  void SetOnQLinkRead(QLinkReadHandler handler) { client_.SetOnFrame(std::move(handler)); }
  void SetOnReceive(ClientEvent handler) { client_.SetOnReceive(std::move(handler)); }
  void SetOnSend(ClientEvent handler) { client_.SetOnSend(std::move(handler)); }
  // PumpHook and ClientEvent are the same type, so the compiler will not notice a hook handed to
  // the wrong setter.
  void SetPumpHook(PumpHook hook) { client_.SetPumpHook(std::move(hook)); }

  void SetTraceFolder(const std::string& folder) { client_.SetTraceFolder(folder); }
  std::string TraceFolder() const { return client_.TraceFolder(); }

 private:
  // Shared body of the two public list getters. It makes a single read attempt, so a caller who
  // wants more tries can use Download().LoadInto with a higher count.
  std::unique_ptr<ControllerVariableList> AlcVarList(bool arrays_as_single_var);

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the client exists before the commands that are built on it, and the commands
  // outlive the download that refers to them.
  QLinkClient client_;
  ControllerCommands commands_;
  AllocationDownload download_;
};
