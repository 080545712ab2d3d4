#pragma once

#include <functional>
#include <string>

#include "config/IniReader.h"
#include "logger/ProgramLog.h"
#include "model/Tag.h"
#include "polling/ControllerPool.h"

// The tags a configuration names, read from its fixed and trigger sections.
struct ConfigurationTags {
  static constexpr int kFixedGroupCount = 5;

  // [1s], [10s], [1min], [10min] and [1h], in that order, always five.
  TagGroupList fixed_groups;
  // The groups of the trigger sections, in file order; custom group i is read
  // when trigger tag i fires.
  TagGroupList custom_groups;
  TagGroup trigger_tags;

  ConfigurationTags();
  // Tags of all groups plus the trigger tags.
  int64_t Count() const;
  // Five empty fixed groups, no trigger section.
  void Clear();

  // Told of each tag as it is read: where it stands ("[10s] Var2", or
  // "[c1000.flag]" for a trigger) and the text it was made from.
  using TagRead =
      std::function<void(const TagPtr& tag, const std::string& where, const std::string& text)>;

  // Replaces the tags with those of ini, as every load of the logger does. Log
  // gets what the file does wrong beyond a tag text (a repeated section, a write
  // value beyond range); should_stop is asked now and then during a long load
  // (LoadStoppedError).
  void Load(const IniReader& ini, ProgramLog& log, const StopCheck& should_stop = {},
            const TagRead& tag_read = {});
};

// What [General] says every controller is reached with: the password and the
// local adapter (empty: every adapter).
ControllerSettings ReadControllerSettings(const IniReader& ini);
