// The configuration file is edited by hand and by scripts. Whatever it holds,
// the INI reader must give names and values that are single lines without NUL
// and at most 2047 characters long, every listed key must be readable, and a
// load into the logger must give tags whose data row is one line.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "config/IniReader.h"
#include "frontend/headless/HeadlessView.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "output/datafile/DataFileOutput.h"
#include "output/datafile/DataRow.h"
#include "polling/ControllerPool.h"
#include "tests/common/NullPool.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool OneCleanLine(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

size_t Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One folder for the whole run: the configuration is rewritten for each input,
// the program log it may write is removed again.
const std::string& Folder() {
  static const std::string kFolder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vnl-fuzz-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
  }();
  return kFolder;
}

void CheckReader(const std::string& bytes) {
  const IniReader ini = IniReader::FromBytes(bytes);
  for (const std::string& section : ini.ReadSections()) {
    Check(OneCleanLine(section));
    for (const std::string& key : ini.ReadSection(section)) {
      Check(OneCleanLine(key) && !key.empty());
      const std::string value = ini.ReadString(section, key, "\x01");
      Check(value != "\x01");
      Check(OneCleanLine(value) && Characters(value) <= IniReader::kMaxValueLength);
    }
  }
}

void CheckLoad(const std::string& bytes) {
  const std::string ini = Folder() + "/VemtaNiloLogger.ini";
  std::ofstream(ini, std::ios::binary | std::ios::trunc) << bytes;
  NullStream null_out;
  HeadlessView view(null_out);
  EventLoop loop;
  Logger logger(ini, std::make_unique<NullPool>(), view, loop, FormatSettings{});
  auto data_file =
      std::make_unique<DataFileOutput>(logger.Log(), logger.OutputBaseName(), FormatSettings{});
  const DataFileOutput& output = *data_file;
  logger.Outputs().Add(std::move(data_file));
  logger.Initialize();
  Check(output.LogFormat() == "txt" || output.LogFormat() == "csv");

  std::vector<const Tag*> slots;
  for (const TagGroupList* groups : {&logger.FixedGroups(), &logger.CustomGroups()}) {
    for (int g = 0; g < groups->Count(); ++g) {
      for (int i = 0; i < (*groups)[g]->Count(); ++i)
        slots.push_back((*groups)[g]->GetItem(i).get());
    }
  }
  Check(static_cast<int64_t>(slots.size()) == static_cast<int64_t>(logger.Columns()->size()));
  const Row last = logger.LastRow();
  for (bool csv : {false, true}) {
    std::string text;
    FormatDataRow(text, last, {csv, 1}, FormatSettings{});
    Check(text.find('\0') == std::string::npos && text.find('\n') == std::string::npos);
  }
  std::error_code ec;
  std::filesystem::remove(Folder() + "/VemtaNiloLogger.log", ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckReader(bytes);
  CheckLoad(bytes);
  return 0;
}
