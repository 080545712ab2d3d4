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

bool ControllerClient::ReadAlc(std::unique_ptr<MemoryStream>& AlcStream) {
  AlcStream.reset();
  std::vector<uint8_t> Archive;
  if (!download_.ReadArchive(Archive)) return false;
  AlcStream = std::make_unique<MemoryStream>();
  AlcStream->Write(Archive.data(), Archive.size());
  AlcStream->SetPosition(0);
  return true;
}

std::unique_ptr<ControllerVariableList> ControllerClient::AlcVarList(bool ArraysAsSingleVar) {
  auto List = std::make_unique<ControllerVariableList>();
  download_.LoadInto(*List, ControllerNAD(), ArraysAsSingleVar, 1);
  if (List->Count() == 0) return nullptr;
  return List;
}
