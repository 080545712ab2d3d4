/*
 * Maps the exchange's state to a ClientState and delivers the allocation archive either as a
 * stream or as a parsed list.
 */
#include "protocol/ControllerClient.h"

ClientState ControllerClient::CommState() const {
  switch (client_.State()) {
    case ExchangeState::kWaiting:
      return kClientWaiting;
    case ExchangeState::kReceiving:
      return kClientReceiving;
    default:
      return kClientReady;
  }
}

bool ControllerClient::ReadAlc(std::unique_ptr<MemoryStream>& alc_stream) {
  alc_stream.reset();
  std::vector<uint8_t> archive;
  if (!download_.ReadArchive(archive)) return false;
  alc_stream = std::make_unique<MemoryStream>();
  alc_stream->Write(archive.data(), archive.size());
  alc_stream->SetPosition(0);
  return true;
}

std::unique_ptr<ControllerVariableList> ControllerClient::AlcVarList(bool arrays_as_single_var) {
  auto list = std::make_unique<ControllerVariableList>();
  download_.LoadInto(*list, ControllerNAD(), arrays_as_single_var, 1);
  // LoadInto's result is not needed: a failed read, an archive without text and a text without
  // variables all leave the new list empty.
  if (list->Count() == 0) return nullptr;
  return list;
}
