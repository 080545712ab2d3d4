#pragma once

// The one way from a controller to its variable list: read the code header and the file
// table, fetch the allocation archive "alc.zip", take the text of its first entry (a
// byte-order mark selects UTF-8 or UTF-16, otherwise the bytes are 8-bit text) and parse it.
// Used by the logger's connections and by the command line's variable listing alike.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/ControllerVariable.h"
#include "protocol/ControllerCommands.h"

class AllocationDownload {
 public:
  static constexpr char kArchiveName[] = "alc.zip";
  static constexpr int32_t kFileEntrySize = 46;

  enum class Result : uint8_t {
    kLoaded,   // the text was parsed (it may hold no global variable)
    kNotRead,  // no archive came (the client's last error says why)
    kNoText,   // the archive has no entry, or its first entry gives no text
  };

  explicit AllocationDownload(ControllerCommands& commands) : commands_(commands) {}

  // The archive's bytes. Reads the kernel header first when this client has read none, so
  // the code header is looked for where the controller's model keeps it. Records the
  // program's transfer date.
  bool ReadArchive(std::vector<uint8_t>& archive);

  // Up to tries archive reads, then the text of the first entry appended to list.
  // ZipFileError (a damaged archive) and AlcParseError (a bad line) pass to the caller;
  // an entry that cannot be extracted counts as no text.
  Result LoadInto(ControllerVariableList& list, int32_t nad, bool arrays_as_single_var, int tries);

  // The text of the archive's first entry as UTF-8; empty when there is none. Raises
  // ZipFileError for a damaged archive.
  static std::string FirstEntryText(std::span<const uint8_t> archive);

 private:
  ControllerCommands& commands_;
};
