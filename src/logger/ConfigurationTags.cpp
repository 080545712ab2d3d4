#include "logger/ConfigurationTags.h"

#include <exception>
#include <unordered_set>

#include "config/ConfigurationFile.h"

namespace {

const char* const kFixedSectionNames[ConfigurationTags::kFixedGroupCount] = {"1s", "10s", "1min",
                                                                             "10min", "1h"};

int FixedSectionIndex(const std::string& section) {
  for (int i = 0; i < ConfigurationTags::kFixedGroupCount; ++i) {
    if (SameTextAscii(section, kFixedSectionNames[i])) return i;
  }
  return -1;
}

class SectionLoader {
 public:
  SectionLoader(ConfigurationTags& tags, ProgramLog& log, const StopCheck& should_stop,
                const ConfigurationTags::TagRead& tag_read)
      : tags_(tags), log_(log), should_stop_(should_stop), tag_read_(tag_read) {}

  void Load(const IniReader& ini, const std::string& section) {
    const int fixed_index = FixedSectionIndex(section);
    TagGroupPtr custom;
    TagPtr trigger_tag;
    TagGroup* group;
    if (fixed_index >= 0) {
      group = tags_.fixed_groups[fixed_index].get();
    } else {
      const std::string trigger(TrimBlanks(section));
      // A trigger and its group share one index; a section without a trigger
      // name would shift every later group onto the wrong trigger.
      if (!trigger.empty()) trigger_tag = NewTag(trigger, "[" + section + "]");
      custom = std::make_shared<TagGroup>();
      group = custom.get();
    }
    bool auto_reset = false;
    CountKey();
    for (const std::string& raw_key : ini.ReadSection(section)) {
      CountKey();
      const std::string key(TrimBlanks(raw_key));
      const std::string value(TrimBlanks(ini.ReadString(section, raw_key, "")));
      if (key.starts_with("Var") && !value.empty()) {
        group->Add(NewTag(value, "[" + section + "] " + key));
      }
      if (key == "AutoReset") auto_reset = value == "1";
    }
    if (!trigger_tag) return;
    trigger_tag->SetAutoResetFlag(auto_reset ? 1 : 0);
    tags_.trigger_tags.Add(trigger_tag);
    tags_.custom_groups.Add(custom);
  }

 private:
  // A long load lets the program's events run now and then.
  void CountKey() {
    if (++keys_ % 4096 == 0 && should_stop_ && should_stop_()) throw LoadStoppedError();
  }

  TagPtr NewTag(const std::string& full_name, const std::string& where) {
    TagPtr tag;
    try {
      tag = std::make_shared<Tag>(full_name);
    } catch (const std::exception& e) {
      // A write value beyond the single range; the tag keeps its column and is
      // shown unread, like any tag text that does not parse.
      log_.Write(where + ": " + full_name + ": " + e.what(), Severity::kWarning);
      tag = std::make_shared<Tag>(std::string());
    }
    if (tag_read_) tag_read_(tag, where, full_name);
    return tag;
  }

  ConfigurationTags& tags_;
  ProgramLog& log_;
  const StopCheck& should_stop_;
  const ConfigurationTags::TagRead& tag_read_;
  size_t keys_ = 0;
};

}  // namespace

ConfigurationTags::ConfigurationTags() {
  Clear();
}

int64_t ConfigurationTags::Count() const {
  int64_t n = trigger_tags.Count();
  for (int g = 0; g < fixed_groups.Count(); ++g) n += fixed_groups[g]->Count();
  for (int g = 0; g < custom_groups.Count(); ++g) n += custom_groups[g]->Count();
  return n;
}

void ConfigurationTags::Clear() {
  fixed_groups.Clear();
  for (int i = 0; i < kFixedGroupCount; ++i) fixed_groups.Add(std::make_shared<TagGroup>());
  custom_groups.Clear();
  trigger_tags.Clear();
}

void ConfigurationTags::Load(const IniReader& ini, ProgramLog& log, const StopCheck& should_stop,
                             const TagRead& tag_read) {
  Clear();
  SectionLoader loader(*this, log, should_stop, tag_read);
  // A repeated section name reads the first section of that name again (every
  // lookup finds the first), which only doubles its tags; a file of many
  // repeats would multiply them beyond any memory.
  std::unordered_set<std::string> seen;
  for (const std::string& section : ini.ReadSections()) {
    // The outputs read their own sections; as trigger sections they would poll
    // a tag that never resolves and log a read error every second.
    if (IsSettingsSection(section)) continue;
    if (!seen.insert(LowerAscii(section)).second) {
      log.Write("[" + section + "] repeats an earlier section; only the first is loaded");
      continue;
    }
    loader.Load(ini, section);
  }
}

ControllerSettings ReadControllerSettings(const IniReader& ini) {
  ControllerSettings settings;
  settings.password = ini.ReadString("General", "Password", "");
  settings.adapter = ini.ReadString("General", "Adapter", "");
  return settings;
}
