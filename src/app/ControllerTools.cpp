/*
 * Runs the two tools that talk to controllers without the logger, discovery and the variable
 * listing, and words their output. Both open a client through OpenOn, ask through
 * ControllerCommands and close the client before they print. Results go to out and failures to
 * err, with 0 or 1 as the return value. The listing works in steps and stops at the first that
 * fails, so its message names that step.
 */
#include "app/ControllerTools.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "model/ControllerVariable.h"
#include "net/EthernetAdapter.h"
#include "protocol/AllocationDownload.h"
#include "protocol/ControllerCommands.h"
#include "protocol/QLinkClient.h"
#include "protocol/QLinkCodec.h"

namespace {

// Binds the client to the adapter asked for; false (with a message) for an adapter
// the system does not have.
bool OpenOn(QLinkClient& client, const std::string& adapter, std::ostream& err) {
  // No name means all adapters and needs no lookup. A given name is looked up before the socket is
  // opened, so a mistyped one is reported as such and not as a socket failure.
  if (!adapter.empty()) {
    std::string ip, mask, name, gateway, query_error;
    if (!FindAdapterByID(adapter, ip, mask, name, gateway, &query_error)) {
      if (query_error.empty())
        err << "VemtaNiloLogger: no network adapter named " << adapter << " with an IPv4 address\n";
      else
        err << "VemtaNiloLogger: cannot list the network adapters: " << query_error << "\n";
      return false;
    }
  }
  if (!client.Open(adapter)) {
    const std::string& reason = client.LastError().text;
    err << "VemtaNiloLogger: cannot open a UDP socket on "
        << (adapter.empty() ? std::string("all adapters") : "adapter " + adapter)
        << (reason.empty() ? "" : " (" + reason + ")") << "\n";
    return false;
  }
  return true;
}

// Fills up on the right and returns longer text uncut. The comparison keeps the unsigned
// subtraction from wrapping: six letters in a width of 4 would otherwise ask for a huge string.
// Width counts bytes, not characters.
std::string Padded(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

}  // namespace

// The enum value is the index, so the names must stay in the order of VariableType; index 5, for
// example, is "real". Values past the table give "?".
const char* VariableTypeName(VariableType typ) {
  static const char* const kNames[] = {"none",     "bit",       "word",       "int",        "long",
                                       "real",     "timer",     "counter",    "const",      "void",
                                       "timerbit", "timerlong", "counterbit", "counterlong"};
  return typ < std::size(kNames) ? kNames[typ] : "?";
}

// The lines are numbered through over variables and array elements alike. For c1000 with a plain
// temp and an array levels of two, the result is Var1=c1000.temp, Var2=c1000.levels[0] and
// Var3=c1000.levels[1], under a heading that counts 2 variables, not 3 lines.
std::string VariablesIniText(int32_t nad, const ControllerVariableList& vars,
                             const std::string& period) {
  const std::string prefix = "c" + std::to_string(nad) + ".";
  std::string text = "; " + std::to_string(vars.Count()) + " global variable" +
                     (vars.Count() == 1 ? "" : "s") + " of c" + std::to_string(nad) + "\n[" +
                     period + "]\n";
  int64_t n = 0;
  auto line = [&](const std::string& tag) {
    text += "Var" + std::to_string(++n) + "=" + tag + "\n";
  };
  for (int32_t i = 0; i < vars.Count(); ++i) {
    const ControllerVariable& v = *vars.GetItem(i);
    if (!v.IsArray()) {
      line(prefix + v.Name());
      continue;
    }
    // An array with a count of 0 adds no line and uses up no number.
    for (int32_t e = 0; e < v.ArrayCount(); ++e) {
      line(prefix + v.Name() + "[" + std::to_string(e) + "]");
    }
  }
  return text;
}

// Finding nobody returns 1 like a failed open, so a script can rely on 0 meaning at least one line
// on out.
int RunDiscover(const std::string& adapter, int32_t timeout, std::ostream& out, std::ostream& err) {
  QLinkClient client;
  if (!OpenOn(client, adapter, err)) return 1;
  std::vector<std::string> nads, ips;
  ControllerCommands(client).DetectControllers(nads, ips, timeout);
  client.Close();
  // A controller reached over two adapters answers twice.
  std::vector<std::pair<std::string, std::string>> found;
  // The two lists belong together by index; the shorter one sets the end.
  for (size_t i = 0; i < nads.size() && i < ips.size(); ++i) {
    const std::pair<std::string, std::string> entry{nads[i], ips[i]};
    // Only an equal pair of NAD and address is dropped. One NAD at two addresses stays as two
    // lines, and the order of the answers is kept.
    if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(entry);
  }
  if (found.empty()) {
    err << "VemtaNiloLogger: no controller answered within " << timeout << " ms on "
        << (adapter.empty() ? std::string("any adapter") : "adapter " + adapter) << "\n";
    return 1;
  }
  for (const auto& [nad, ip] : found) out << "c" << nad << " " << ip << "\n";
  out.flush();
  return 0;
}

int RunVariables(int32_t nad, const std::string& adapter, const std::string& password,
                 std::ostream& out, std::ostream& err, bool ini, const std::string& period) {
  const std::string who = "controller c" + std::to_string(nad);
  QLinkClient client;
  ControllerCommands commands(client);
  // The password travels as its CRC and has to be set before Connect, which can already fail with
  // kBadPassword.
  client.SetPasswordCrc(CalcStrCRC(password, 0));
  if (!OpenOn(client, adapter, err)) return 1;
  client.SetControllerNad(nad);
  // Returns the exit status, so a failing step can report and leave in one statement.
  auto fail = [&](const std::string& why) {
    err << "VemtaNiloLogger: " << who << ": " << why << "\n";
    return 1;
  };
  // The client's reason for the failure, in brackets, where it has one.
  auto why = [&](const std::string& what) {
    const std::string& reason = client.LastError().text;
    return reason.empty() ? what : what + " (" + reason + ")";
  };
  if (!commands.Connect()) {
    // Tested first, because a controller that refuses the password did answer, and the general
    // message below would mislead.
    if (client.ResponseCode() == kBadPassword) return fail("refuses the password");
    return fail(why("does not answer"));
  }
  if (!commands.CheckModel()) return fail(why("model not supported"));
  if (!commands.CheckCode()) return fail(why("has no program"));
  // The download reads what it needs itself; the checks above only name a failure early.
  ControllerVariableList list;
  AllocationDownload::Result result;
  // Errors thrown by the download get the same form of message and status as the steps before it.
  try {
    result = AllocationDownload(commands).LoadInto(list, nad, true, 1);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  client.Close();
  if (result == AllocationDownload::Result::kNotRead)
    return fail(why("no allocation file \"alc.zip\" could be read"));
  // Here the download did not report kNotRead, yet it left nothing to list; this is told apart
  // from the failed read above.
  if (list.Count() == 0) return fail("no allocation file \"alc.zip\" with global variables found");

  // Prints the section text alone, without the table's heading, so that the output can go straight
  // into a configuration.
  if (ini) {
    out << VariablesIniText(nad, list, period);
    out.flush();
    return 0;
  }
  // Starts at the length of the heading "name", so the column is wide enough for it even if all
  // variable names are shorter.
  size_t name_width = 4;
  for (int32_t i = 0; i < list.Count(); ++i) {
    name_width = std::max(name_width, list.GetItem(i)->Name().size());
  }
  out << "c" << nad << " at " << client.ControllerIp() << ": " << list.Count()
      << " global variables\n";
  // The spacing of this heading matches the widths used for the rows: 11 for the type, as long as
  // "counterlong", 5 for the count and 10 for "read-write", with two spaces between. Changing one
  // means changing the other.
  out << Padded("name", name_width) << "  type         count  access      description\n";
  for (int32_t i = 0; i < list.Count(); ++i) {
    const ControllerVariable& v = *list.GetItem(i);
    // Sixteen bytes hold any 32-bit number, at most 11 characters with its sign, and the closing
    // NUL.
    char count[16];
    std::snprintf(count, sizeof count, "%5d", static_cast<int>(v.ArrayCount()));
    out << Padded(v.Name(), name_width) << "  " << Padded(VariableTypeName(v.Typ()), 11) << "  "
        << count << "  " << Padded(v.AccessType() == kReadOnly ? "read-only" : "read-write", 10)
        << "  " << v.Description() << "\n";
  }
  out.flush();
  return 0;
}
