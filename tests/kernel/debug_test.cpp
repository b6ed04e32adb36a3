// Trace lines: quiet by default, on per component by EnableTrace or NIVRA_TRACE read at boot.
#include "kernel/debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kernel/machine.h"

namespace kernel {
namespace {

using testing::HasSubstr;
using testing::Not;

// Captures stderr around a single trace line with a fixed format, so the result is the exact text
// written, or empty when the component is off.
std::string TraceOutput(std::string_view component) {
  testing::internal::CaptureStderr();
  Trace(component, TraceLevel::Info, "value %d of %s", 42, "answer");
  return testing::internal::GetCapturedStderr();
}

class TraceTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("NIVRA_TRACE");
    machine::Boot();
  }
};

TEST_F(TraceTest, IsQuietByDefault) {
  EXPECT_FALSE(TraceEnabled("link"));
  EXPECT_EQ(TraceOutput("link"), "");
}

TEST_F(TraceTest, EnableTraceTurnsOnTheNamedComponentsOnly) {
  // A comma-separated list; the space after the comma is ignored.
  EnableTrace("link, pipeline");
  EXPECT_TRUE(TraceEnabled("link"));
  EXPECT_TRUE(TraceEnabled("pipeline"));
  EXPECT_FALSE(TraceEnabled("client"));
  // Each line is the component in brackets, a space, the formatted message and one newline.
  EXPECT_EQ(TraceOutput("link"), "[link] value 42 of answer\n");
  EXPECT_EQ(TraceOutput("client"), "");
}

TEST_F(TraceTest, AllTurnsOnEveryComponent) {
  EnableTrace("all");
  EXPECT_EQ(TraceOutput("client"), "[client] value 42 of answer\n");
  // DisableTrace also turns off what "all" turned on.
  DisableTrace();
  EXPECT_EQ(TraceOutput("client"), "");
}

TEST_F(TraceTest, BootReadsNivraTraceAndForgetsEarlierSettings) {
  EnableTrace("client");
  ::setenv("NIVRA_TRACE", "pipeline,link", 1);
  machine::Boot();
  ::unsetenv("NIVRA_TRACE");
  EXPECT_TRUE(TraceEnabled("pipeline"));
  EXPECT_TRUE(TraceEnabled("link"));
  EXPECT_FALSE(TraceEnabled("client"));
  EXPECT_THAT(TraceOutput("pipeline"), HasSubstr("[pipeline] value 42"));
}

TEST_F(TraceTest, ALineIsWrittenWhole) {
  EnableTrace("link");
  testing::internal::CaptureStderr();
  // A message that already ends in a newline gets no second one, as the "\n\n" check below shows.
  Trace("link", TraceLevel::Error, "ends with its own newline\n");
  // The 2000 characters are cut, and the line still ends with its newline.
  Trace("link", TraceLevel::Verbose, "%s", std::string(2000, 'x').c_str());  // cut, still one line
  std::string output = testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, HasSubstr("[link] ends with its own newline\n[link] xxx"));
  EXPECT_EQ(output.back(), '\n');
  EXPECT_THAT(output, Not(HasSubstr("\n\n")));
}

}  // namespace
}  // namespace kernel
