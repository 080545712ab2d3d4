/*
 * Builds the three row outputs from the logger's own log, settings, pool and file names, and hands
 * their ownership to its output set.
 */
#include "app/ProgramOutputs.h"

#include <memory>

#include "logger/Logger.h"
#include "output/datafile/DataFileOutput.h"
#include "output/mqtt/MqttOutput.h"
#include "web/WebStatus.h"

void AddProgramOutputs(Logger& logger) {
  const std::string& base_name = logger.OutputBaseName();
  OutputSet& outputs = logger.Outputs();
  // Shares its base name with the data file output.
  outputs.Add(std::make_unique<MqttOutput>(logger.Log(), base_name, logger.IniFile()));
  outputs.Add(std::make_unique<DataFileOutput>(logger.Log(), base_name, logger.Settings()));
  outputs.Add(std::make_unique<WebStatus>(logger.Pool(), logger.Settings(), logger.Log()));
}
