/*
 * Checks a configuration by asking the controllers it names and printing one line per tag.
 * RunCheck collects the tags in the loader's order, groups read-only copies of them by NAD and
 * runs one ControllerCheck per controller on its own thread. StateOf judges the tags only after
 * the threads are joined, so the listing keeps the order of loading however the answers arrive.
 * The threads share just the settings, which they only read.
 */
#include "app/ConfigurationCheck.h"

#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/ControllerTools.h"
#include "config/ConfigurationFile.h"
#include "config/IniReader.h"
#include "logger/ConfigurationTags.h"
#include "model/FormatSettings.h"
#include "model/ValueText.h"
#include "net/EthernetAdapter.h"
#include "polling/ControllerConnection.h"
#include "polling/VariableLookup.h"

namespace {

// The loader's remarks on the file, told before the tags.
class NoteList : public ProgramLog {
 public:
  // Collects the remarks instead of printing them, so they can follow the heading line, which
  // needs the counts of the finished load.
  void Write(const std::string& text, Severity /*severity*/) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// The text is kept beside the tag because a tag whose text did not parse has an empty FullName and
// could not be named in the listing.
struct ListedTag {
  TagPtr tag;
  std::string where;
  std::string text;
};

// One controller asked the way its poller would ask it: a single ping first, then
// one pass of its connection over read-only copies of its tags.
struct ControllerCheck {
  explicit ControllerCheck(int32_t nad) : connection(nad) {}

  // Runs on its own thread and leaves its outcome in read, failure and lookup. If the adapter or
  // the ping fails it returns early, with failure set and lookup still null.
  void Run(const ControllerSettings& settings) {
    connection.SetPassword(settings.password);
    if (!settings.adapter.empty()) {
      std::string ip, mask, name, gateway, query_error;
      // Like the logger: no adapter of that name is no reason to broadcast elsewhere.
      if (!FindAdapterByID(settings.adapter, ip, mask, name, gateway, &query_error)) {
        failure = query_error.empty()
                      ? "not asked: Network adapter " + settings.adapter + " not found!"
                      : "not asked: cannot list the network adapters: " + query_error;
        return;
      }
      connection.SetEthAdapterID(settings.adapter);
    }
    // PingOnce gives an empty text on success and the reason otherwise. A controller that fails
    // the ping is not asked for its tags.
    if (const std::string why = connection.PingOnce(); !why.empty()) {
      failure = "not answering: " + why;
      return;
    }
    // An exception that left the thread's function would end the whole program, so a failed update
    // is turned into a text for this controller alone.
    try {
      connection.Update(tags);
      read = connection.ProgramState() == kStateRun || connection.ProgramState() == kStateCheckDate;
      if (!read) failure = "answers, but: " + connection.ErrorText();
    } catch (const std::exception& e) {
      failure = std::string("answers, but: ") + e.what();
    }
    // Built even when the update failed: if the variable list had arrived by then, StateOf can
    // still tell a name the controller lacks from one that was merely not read.
    lookup = std::make_unique<VariableLookup>(connection.VariableList());
  }

  ControllerConnection connection;
  TagGroup tags;
  // Per tag of the configuration, its copy in tags.
  std::map<const Tag*, TagPtr> copies;
  bool read = false;
  // Why the tags were not read: "not answering: ...", "answers, but: ...".
  std::string failure;
  // Of the variable list the controller gave, if it gave one.
  std::unique_ptr<VariableLookup> lookup;
};

// Goes from the tag text over the NAD and the controller to the variable and its value, and
// reports the first obstacle. The first two tests must stay ahead of checks.at, which would throw,
// as RunCheck makes no entry for such tags. found becomes true only on the last path.
std::string StateOf(const ListedTag& t, std::map<int32_t, std::unique_ptr<ControllerCheck>>& checks,
                    bool& found) {
  found = false;
  const Tag& tag = *t.tag;
  if (tag.FullName().empty()) return t.text + ": tag text does not parse";
  if (tag.NAD() <= 0) return t.text + ": c" + std::to_string(tag.NAD()) + " is no controller";
  ControllerCheck& check = *checks.at(tag.NAD());
  const std::string who = "c" + std::to_string(tag.NAD());
  if (!check.lookup || check.connection.VariableList().Count() == 0)
    return t.text + ": controller " + who + " " + check.failure;
  const VariableLookup::Result result = check.lookup->Find(tag);
  if (result.outcome != VariableLookup::Outcome::kFound) {
    return UnboundTagText(tag, tag.NAD(), result);
  }
  std::string state = t.text + ": found, " + VariableTypeName(result.variable->Typ()) + ", ";
  // The value is in the copy, since the copies are what the connection updated; the tag of the
  // configuration only serves as the key.
  const TagPtr& copy = check.copies.at(&tag);
  // The variable exists but has no value to show, so found stays false and the tag counts against
  // the exit status.
  if (!check.read || !copy->Variable()) return state + "not read: " + who + " " + check.failure;
  found = true;
  return state + FormatValueText(copy->Variable()->Value().ToDouble(), FormatSettings{});
}

// Counted(1, "tag") gives "1 tag", Counted(0, "tag") gives "0 tags".
std::string Counted(size_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

int RunCheck(const std::string& ini_file, std::ostream& out, std::ostream& err) {
  const ConfigurationBytes file = ReadConfigurationBytes(ini_file);
  if (file.outcome == ConfigurationBytes::Outcome::kMissing) {
    err << "VemtaNiloLogger: configuration " << ini_file << " not found\n";
    return kCheckNotLoaded;
  }
  if (file.outcome == ConfigurationBytes::Outcome::kRefused) {
    err << "VemtaNiloLogger: configuration " << ini_file << " not loaded: it " << file.reason
        << "\n";
    return kCheckNotLoaded;
  }
  const IniReader ini = IniReader::FromBytes(file.bytes);
  NoteList notes;
  std::vector<ListedTag> listed;
  ConfigurationTags tags;
  tags.Load(ini, notes, {},
            [&](const TagPtr& tag, const std::string& where, const std::string& text) {
              listed.push_back({tag, where, text});
            });
  const ControllerSettings settings = ReadControllerSettings(ini);

  // Every controller at once, so a silent one costs one wait, not one each.
  std::map<int32_t, std::unique_ptr<ControllerCheck>> checks;
  for (const ListedTag& t : listed) {
    if (t.tag->FullName().empty() || t.tag->NAD() <= 0) continue;
    // A new NAD first gets a null pointer, filled on the next line. Tags c1000.a, c1000.b and
    // c1001.x end up as two checks, holding two copies and one.
    auto& check = checks[t.tag->NAD()];
    if (!check) check = std::make_unique<ControllerCheck>(t.tag->NAD());
    const Tag& tag = *t.tag;
    // A read, never a write: the check must not change the controller.
    auto copy = std::make_shared<Tag>(tag.FullName(), tag.Name(), tag.NAD(), tag.ArrayIndex(), "");
    // The same copy goes into the group and the map, so what the update puts into it is found
    // again through the original tag.
    check->tags.Add(copy);
    check->copies[&tag] = copy;
  }
  std::vector<std::thread> threads;
  threads.reserve(checks.size());
  for (auto& [nad, check] : checks) {
    // The raw pointer is captured by value because check names another entry on the next pass. It
    // stays valid, as the map is not changed before the threads are joined.
    threads.emplace_back([&settings, c = check.get()] { c->Run(settings); });
  }
  // The results have no lock of their own; this join is what makes them ready to read below.
  for (std::thread& t : threads) t.join();

  out << "configuration " << ini_file << ": " << Counted(listed.size(), "tag") << " of "
      << Counted(checks.size(), "controller") << "\n";
  for (const std::string& line : notes.lines) out << line << "\n";
  size_t missing = 0;
  for (const ListedTag& t : listed) {
    bool found = false;
    const std::string state = StateOf(t, checks, found);
    out << t.where << ": " << state << "\n";
    if (!found) ++missing;
  }
  // With no tags missing is 0 too, so an empty configuration gets its own message but still
  // returns kCheckAllFound.
  if (listed.empty()) {
    out << "no tag to log\n";
  } else if (missing == 0) {
    out << "every tag found\n";
  } else {
    out << missing << " of " << Counted(listed.size(), "tag") << " not found\n";
  }
  out.flush();
  return missing == 0 ? kCheckAllFound : kCheckTagsNotFound;
}
