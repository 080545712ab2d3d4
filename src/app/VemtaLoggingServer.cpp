#include "VemtaLoggingServer.h"

#include "uEthernetUtils.h"

TVemtaLoggingServer::TVemtaLoggingServer(std::string ATraceFolder)
    : fTraceFolder(std::move(ATraceFolder)) {
  fServer.SetAutoCreateVemtas(true);
}

std::unique_ptr<TLoggingServer> NewVemtaLoggingServer(const std::string& ATraceFolder) {
  return std::make_unique<TVemtaLoggingServer>(ATraceFolder);
}

void TVemtaLoggingServer::UpdateGroup(TGadgetVarList& Group) {
  fServer.UpdateGroup(Group);
}

void TVemtaLoggingServer::UpdateGroupExclusive(TGadgetVarList& Group) {
  fServer.UpdateGroupExclusive(Group);
}

void TVemtaLoggingServer::Clear() {
  fServer.Clear();
  fUnboundNADs.clear();
}

bool TVemtaLoggingServer::HasConnection(int32_t NAD) const {
  return fServer.VemtaList().GetByNAD(NAD) != nullptr || fUnboundNADs.count(NAD) != 0;
}

void TVemtaLoggingServer::AddConnection(int32_t NAD, const std::string& Password,
                                        const std::string& EthAdapterID) {
  if (!EthAdapterID.empty()) {
    std::string ip, mask, name, gateway;
    if (!FindAdapterByID(EthAdapterID, ip, mask, name, gateway)) {
      // A connection whose adapter is unknown would fall back to broadcasting
      // on every adapter; the configuration asked for one, so it gets none. Its
      // tags stay unread until a reload finds the adapter.
      fUnboundNADs[NAD] = "Network adapter " + EthAdapterID + " not found!";
      return;
    }
  }
  TVemtaList& list = fServer.VemtaList();
  list.AddNewVemtaByNAD(NAD);
  const TVemtaPtr v = list.GetByNAD(NAD);
  v->SetPassword(Password);
  if (!EthAdapterID.empty()) v->SetEthAdapterID(EthAdapterID);
  v->Comm().SetTraceFolder(fTraceFolder);
}

std::vector<TConnectionStatus> TVemtaLoggingServer::ConnectionStatus() const {
  std::vector<TConnectionStatus> result;
  const TVemtaList& list = fServer.VemtaList();
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TVemtaPtr v = list.Items(i);
    if (!v) continue;
    TConnectionStatus s;
    s.NAD = v->NAD();
    s.ErrorS = v->ErrorText();
    // An update that met an error leaves the connection at the socket step, to
    // start over with the next one; one that read its tags leaves it running or
    // due for the program date check. An allocation text that could not be read
    // leaves it at psReadAlc, with the parse error as its last error. Before the
    // first update it is at psInit.
    switch (v->ProgramState()) {
      case psRun:
      case psCheckDate:
        s.Health = chRunning;
        break;
      case psSocketInit:
      case psError:
      case psReadAlc:
        s.Health = chFailed;
        break;
      default:
        s.Health = chUnknown;
        break;
    }
    result.push_back(s);
  }
  for (const auto& [nad, text] : fUnboundNADs) result.push_back({nad, chFailed, text});
  return result;
}

void TVemtaLoggingServer::SetPumpHook(std::function<void()> Pump) {
  fServer.SetPumpHook(std::move(Pump));
}
