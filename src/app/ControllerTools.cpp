#include "app/ControllerTools.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "model/ControllerVariable.h"
#include "net/EthernetAdapter.h"
#include "protocol/ControllerClient.h"
#include "protocol/QLinkCodec.h"

namespace {

const char* TypName(TVemtaVarTyp ATyp) {
  static const char* const names[] = {"none",     "bit",       "word",       "int",        "long",
                                      "real",     "timer",     "counter",    "const",      "void",
                                      "timerbit", "timerlong", "counterbit", "counterlong"};
  return ATyp < std::size(names) ? names[ATyp] : "?";
}

// Binds AComm to the adapter asked for; false (with a message) for an adapter
// the system does not have.
bool OpenOn(TCommunicator& AComm, const std::string& AAdapter, std::ostream& AErr) {
  if (!AAdapter.empty()) {
    std::string ip, mask, name, gateway;
    if (!FindAdapterByID(AAdapter, ip, mask, name, gateway)) {
      AErr << "VemtaNiloLogger: no network adapter named " << AAdapter << " with an IPv4 address\n";
      return false;
    }
  }
  if (!AComm.Open(AAdapter)) {
    AErr << "VemtaNiloLogger: cannot open a UDP socket on "
         << (AAdapter.empty() ? std::string("all adapters") : "adapter " + AAdapter) << "\n";
    return false;
  }
  return true;
}

std::string Padded(const std::string& AText, size_t AWidth) {
  return AText + std::string(AWidth > AText.size() ? AWidth - AText.size() : 0, ' ');
}

}  // namespace

int RunDiscover(const std::string& AAdapter, int32_t ATimeout, std::ostream& AOut,
                std::ostream& AErr) {
  TCommunicator comm;
  if (!OpenOn(comm, AAdapter, AErr)) return 1;
  std::vector<std::string> nads, ips;
  comm.DetectVemtas(nads, ips, ATimeout);
  comm.Close();
  // A controller reached over two adapters answers twice.
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t i = 0; i < nads.size() && i < ips.size(); ++i) {
    const std::pair<std::string, std::string> entry{nads[i], ips[i]};
    if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(entry);
  }
  if (found.empty()) {
    AErr << "VemtaNiloLogger: no controller answered within " << ATimeout << " ms on "
         << (AAdapter.empty() ? std::string("any adapter") : "adapter " + AAdapter) << "\n";
    return 1;
  }
  for (const auto& [nad, ip] : found) AOut << "c" << nad << " " << ip << "\n";
  AOut.flush();
  return 0;
}

int RunVariables(int32_t ANAD, const std::string& AAdapter, const std::string& APassword,
                 std::ostream& AOut, std::ostream& AErr) {
  const std::string who = "controller c" + std::to_string(ANAD);
  TCommunicator comm;
  comm.SetPasswordCRC(CalcStrCRC(APassword, 0));
  if (!OpenOn(comm, AAdapter, AErr)) return 1;
  comm.SetVemtaNAD(ANAD);
  auto fail = [&](const std::string& AWhy) {
    AErr << "VemtaNiloLogger: " << who << ": " << AWhy << "\n";
    return 1;
  };
  // The client's reason for the failure, in brackets, where it has one.
  auto why = [&](const std::string& AWhat) {
    const std::string& reason = comm.LastError().text;
    return reason.empty() ? AWhat : AWhat + " (" + reason + ")";
  };
  if (!comm.Connect()) {
    if (comm.ResponseErrorCode() == md_BADPASS) return fail("refuses the password");
    return fail(why("does not answer"));
  }
  if (!comm.CheckModel()) return fail(why("model not supported"));
  if (!comm.CheckCode()) return fail(why("has no program"));
  // The download reads what it needs itself; the checks above only name a failure early.
  TVemtaVarList list;
  AllocationDownload::Result result;
  try {
    result = comm.Download().LoadInto(list, ANAD, true, 1);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  comm.Close();
  if (result == AllocationDownload::Result::kNotRead)
    return fail(why("no allocation file \"alc.zip\" could be read"));
  if (list.Count() == 0) return fail("no allocation file \"alc.zip\" with global variables found");

  size_t nameWidth = 4;
  for (int32_t i = 0; i < list.Count(); ++i) {
    nameWidth = std::max(nameWidth, list.GetItem(i)->Name().size());
  }
  AOut << "c" << ANAD << " at " << comm.VemtaIP() << ": " << list.Count() << " global variables\n";
  AOut << Padded("name", nameWidth) << "  type         count  access      description\n";
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TVemtaVar& v = *list.GetItem(i);
    char count[16];
    std::snprintf(count, sizeof count, "%5d", static_cast<int>(v.ArrayCount()));
    AOut << Padded(v.Name(), nameWidth) << "  " << Padded(TypName(v.Typ()), 11) << "  " << count
         << "  " << Padded(v.AccessType() == vaReadOnly ? "read-only" : "read-write", 10) << "  "
         << v.Description() << "\n";
  }
  AOut.flush();
  return 0;
}
