// The example configuration the package installs: a user copies it and starts
// the service, so every line of it must mean what its comments say.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/logger/LoggerFixture.h"

namespace {

using ExampleConfiguration = LoggerFixture;

TEST_F(ExampleConfiguration, LoadsWithoutAComplaint) {
  std::ifstream in(VNL_SOURCE_DIR "/packaging/vemtanilologger.ini", std::ios::binary);
  const std::string example{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(example.empty());
  WriteIni(example);
  Create();

  EXPECT_EQ(data_file_->LogFormat(), "csv");
  EXPECT_EQ(data_file_->CsvTableFormat(), 1);
  EXPECT_EQ(logger_->MaxLogSize(), 4);
  EXPECT_EQ(logger_->Adapter(), "");
  EXPECT_EQ(logger_->Password(), "");
  EXPECT_EQ(Fixed(0).Count(), 0);
  EXPECT_EQ(Fixed(1).Count(), 2);
  EXPECT_EQ(Fixed(2).Count(), 2);
  ASSERT_EQ(logger_->TriggerTags().Count(), 1);
  EXPECT_EQ(logger_->TriggerTags()[0]->Name(), "batch_ready");
  EXPECT_EQ(logger_->TriggerTags()[0]->AutoResetFlag(), 1) << "AutoReset";
  EXPECT_EQ(Custom(0).Count(), 2);
  // Every tag parsed: a tag text that does not parse has no controller.
  for (int g = 0; g < Logger::kFixedGroupCount; ++g) {
    for (int i = 0; i < Fixed(g).Count(); ++i) EXPECT_EQ(Fixed(g)[i]->NAD(), 1000);
  }
  for (int i = 0; i < Custom(0).Count(); ++i) EXPECT_EQ(Custom(0)[i]->NAD(), 1000);
  EXPECT_FALSE(dir_.Exists("VemtaNiloLogger.log")) << dir_.Read("VemtaNiloLogger.log");
}

}  // namespace
