#include "protocol/ControllerClient.h"

TCommState TCommunicator::CommState() const {
  switch (fClient.State()) {
    case ExchangeState::kWaiting:
      return csWAITING;
    case ExchangeState::kReceiving:
      return csRECEIVING;
    default:
      return csREADY;
  }
}

bool TCommunicator::ReadAlc(std::unique_ptr<TMemoryStream>& AlcStream) {
  AlcStream.reset();
  std::vector<uint8_t> Archive;
  if (!fDownload.ReadArchive(Archive)) return false;
  AlcStream = std::make_unique<TMemoryStream>();
  AlcStream->Write(Archive.data(), Archive.size());
  AlcStream->SetPosition(0);
  return true;
}

std::unique_ptr<TVemtaVarList> TCommunicator::AlcVarList(bool ArraysAsSingleVar) {
  auto List = std::make_unique<TVemtaVarList>();
  fDownload.LoadInto(*List, VemtaNAD(), ArraysAsSingleVar, 1);
  if (List->Count() == 0) return nullptr;
  return List;
}
