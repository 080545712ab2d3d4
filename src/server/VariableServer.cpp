#include "server/VariableServer.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "model/ValueText.h"

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view XMLHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Names come from outside request strings; in markup they must stay text.
void AppendEscaped(std::string& Out, std::string_view Text) {
  for (const char C : Text) {
    switch (C) {
      case '&':
        Out += "&amp;";
        break;
      case '<':
        Out += "&lt;";
        break;
      case '>':
        Out += "&gt;";
        break;
      case '"':
        Out += "&quot;";
        break;
      case '\'':
        Out += "&#39;";
        break;
      default:
        Out += C;
    }
  }
}

bool IsBlankText(std::string_view Text) {
  for (const char C : Text) {
    if (static_cast<unsigned char>(C) > 0x20) return false;
  }
  return true;
}

int64_t TickDistance(uint32_t From, uint32_t To) {
  return std::abs(static_cast<int64_t>(static_cast<int32_t>(To - From)));
}

}  // namespace

TVemtaServer::TVemtaServer() = default;

TVemtaServer::~TVemtaServer() {
  fGadgetGroupList.ClearWithoutFreeing();
  for (const auto& G : fVemtaGadgetGroups) {
    if (G) G->ClearWithoutFreeing();
  }
  fVemtaGadgetGroups.Clear();
  fVemtaList.Clear();
}

void TVemtaServer::SetPumpHook(TPumpHook Hook) {
  fPumpHook = Hook;
  fVemtaList.SetPumpHook(std::move(Hook));
}

void TVemtaServer::SetTickSource(TTickSource Source) {
  fTickSource = Source ? Source : TTickSource(SystemTickCount);
  fVemtaList.SetTickSource(std::move(Source));
}

void TVemtaServer::Clear() {
  fGateOpen = false;
  fVemtaList.Clear();
  fGateOpen = true;
}

void TVemtaServer::UpdateAll(TGadgetVarList& Group) {
  // A copy of the list: an event run during a wait may clear the connections, and the one
  // being served must outlive its own Update.
  const std::vector<TVemtaPtr> Items = fVemtaList.Items();
  for (const auto& V : Items) {
    if (V) V->Update(Group);
  }
}

void TVemtaServer::UpdateGroup(TGadgetVarList& Group) {
  fReading = true;
  const std::vector<TVemtaPtr> Items = fVemtaList.Items();
  for (const auto& V : Items) {
    if (!V) continue;
    try {
      V->Update(Group);
    } catch (const std::exception& E) {
      // The connection has kept its state (a broken allocation is downloaded again at its
      // next update); the other connections are still served.
      V->NoteRaisedError(E.what());
    }
  }
  fReading = false;
}

void TVemtaServer::UpdateGroupExclusive(TGadgetVarList& Group) {
  fGateOpen = false;
  UpdateGroup(Group);
  fGateOpen = true;
}

void TVemtaServer::Connect(const TGadgetVarListPtr& AGVarList, const TVemtaEventUpdate&) {
  fGadgetGroupList.Add(AGVarList);
  if (!AGVarList) return;
  for (const auto& T : *AGVarList) {
    if (!T) continue;
    if (!fVemtaList.GetByNAD(T->NAD()) && T->NAD() > 0) {
      fVemtaList.AddNewVemtaByNAD(T->NAD());
      auto Group = std::make_shared<TGadgetVarList>();
      Group->SetNAD(T->NAD());
      fVemtaGadgetGroups.Add(std::move(Group));
    }
    // Only a group made by a Connect files the tags of its NAD.
    const int32_t Index = fVemtaGadgetGroups.IndexOfNAD(T->NAD());
    if (Index >= 0) fVemtaGadgetGroups[Index]->Add(T);
  }
}

void TVemtaServer::Disconnect(const TGadgetVarListPtr& AGVarList, const TVemtaEventUpdate&) {
  if (!AGVarList) return;
  for (const auto& T : *AGVarList) {
    if (!T) continue;
    const int32_t Index = fVemtaGadgetGroups.IndexOfNAD(T->NAD());
    if (Index >= 0) fVemtaGadgetGroups[Index]->Remove(T);
  }
  fGadgetGroupList.Remove(AGVarList);
}

void TVemtaServer::UpdateVars() {
  const std::vector<TGadgetVarListPtr> Groups = fVemtaGadgetGroups.Items();
  for (const auto& G : Groups) {
    if (!fGateOpen) return;
    if (G) UpdateGroup(*G);
  }
  if (fUpdateProc) fUpdateProc();
}

std::string TVemtaServer::ReadWriteVars(const std::string& InputStr) {
  const uint32_t Start = fTickSource();
  bool TimedOut = false;
  while (fReading && !TimedOut) {
    if (fPumpHook) fPumpHook();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TimedOut = TickDistance(Start, fTickSource()) > BusyWaitTime;
  }
  if (fReading || TimedOut) return {};

  fReading = true;
  std::string Answer;
  TGadgetVarList Group;
  try {
    if (ParseInputStr(InputStr, Group)) {
      UpdateAll(Group);
      Answer = BuildOutputStr(Group);
    }
  } catch (const std::exception&) {
    // Any error makes the whole answer empty.
    Answer.clear();
  }
  Group.Clear();
  fReading = false;
  return Answer;
}

bool TVemtaServer::SyncRW(const std::string& InputStr, std::vector<std::string>* OutputStrList) {
  if (OutputStrList == nullptr) return false;
  if (IsBlankText(InputStr)) return true;

  fReading = true;
  TGadgetVarList Group;
  bool Result = false;
  try {
    OutputStrList->clear();
    if (ParseInputStr(InputStr, Group)) {
      UpdateAll(Group);
      Result = true;
      for (const auto& T : Group) {
        if (T && T->VemtaVar()) {
          OutputStrList->push_back(FormatValueText(T->VemtaVar()->Value().ToDouble(), fSettings));
        } else {
          OutputStrList->emplace_back();
          Result = false;
        }
      }
    }
  } catch (const std::exception&) {
    Result = false;
  }
  Group.Clear();
  fReading = false;
  return Result;
}

bool TVemtaServer::ParseInputStr(const std::string& InputStr, TGadgetVarList& List) {
  List.Clear();
  bool Result = false;
  std::string_view Rest = InputStr;
  while (!Rest.empty()) {
    std::string_view Segment;
    const size_t Amp = Rest.find('&');
    if (Amp == std::string_view::npos) {
      Segment = Rest;
      Rest = {};
    } else {
      Segment = Rest.substr(0, Amp);
      // A "\" before "&" does not keep the "&" in the segment; it is only dropped.
      if (!Segment.empty() && Segment.back() == '\\') Segment.remove_suffix(1);
      Rest.remove_prefix(Amp + 1);
    }
    if (Segment.empty()) continue;

    int32_t NAD = 0, ArrayIndex = -1;
    std::string Name, WriteText;
    if (!ParseTagText(Segment, NAD, Name, ArrayIndex, WriteText)) continue;
    Result = true;

    TVemtaPtr Vemta = fVemtaList.GetByNAD(NAD);
    if (!Vemta && fAutoCreateVemtas && NAD > 0) {
      Vemta = std::make_shared<TVemta>(NAD);
      fVemtaList.Add(Vemta);
    }
    if (!Vemta) continue;

    std::string FullName(Segment);
    if (const size_t Eq = FullName.find('='); Eq != std::string::npos) {
      FullName.erase(Eq);
      if (!FullName.empty() && FullName.back() == '\\') FullName.pop_back();
    }
    List.Add(std::make_shared<TGadgetVar>(std::move(FullName), std::move(Name), NAD, ArrayIndex,
                                          std::move(WriteText)));
  }
  return Result;
}

std::string TVemtaServer::FormatOutputVar(const TGadgetVar* Tag) const {
  const std::string_view Name = Tag ? std::string_view(Tag->FullName()) : std::string_view();
  const std::string Value = Tag && Tag->VemtaVar()
                                ? FormatValueText(Tag->VemtaVar()->Value().ToDouble(), fSettings)
                                : std::string("?");
  std::string Out;
  switch (fOutputType) {
    case iotText:
      Out.append(Name).append("=").append(Value);
      break;
    case iotHTML:
      AppendEscaped(Out, Name);
      Out += '=';
      AppendEscaped(Out, Value);
      break;
    case iotXML:
      Out += "<var><name>";
      AppendEscaped(Out, Name);
      Out += "</name><value>";
      AppendEscaped(Out, Value);
      Out += "</value></var>";
      break;
  }
  return Out;
}

std::string TVemtaServer::BuildOutputStr(const TGadgetVarList& List) const {
  std::string Head, Between, Tail;
  switch (fOutputType) {
    case iotText:
      Between = "&";
      break;
    case iotHTML:
      Head = std::string("<html><head></head><body>").append(CRLF);
      Between = std::string("<br>").append(CRLF);
      Tail = std::string(CRLF).append("</body></html>");
      break;
    case iotXML:
      Head = std::string(XMLHead).append(CRLF).append("<data>").append(CRLF);
      Between = CRLF;
      Tail = std::string(CRLF).append("</data>");
      break;
  }
  std::string Out = Head;
  for (int32_t i = 0; i < List.Count(); ++i) {
    if (i > 0) Out += Between;
    Out += FormatOutputVar(List[i].get());
  }
  Out += Tail;
  return Out;
}
