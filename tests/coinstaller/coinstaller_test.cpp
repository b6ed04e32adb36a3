// The co-installer's install-function table, INF keys, registry value and agent commands,
// driven against a recording fake of the operating system.
#include "coinstaller/coinstaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "tests/coinstaller/fake_coinstaller_port.h"

namespace nivra::coinstaller {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr char kInstallDevice[] = "[NivraCoInst]:  DIF_INSTALLDEVICE\n";
constexpr char kPostProcessing[] = "[NivraCoInst]: DIF_INSTALLDEVICE : post processing\n";
constexpr char kLaunchOk[] = "[NivraCoInst]:  Launch Setup App OK\n";
constexpr char kLaunchFail[] = "[NivraCoInst]: !!!! Launch Setup App fail\n";
constexpr char kOpenInfError[] = "[NivraCoInst]:  Open Inf file error\n";

class CoInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.infSections["InstallInfo64"] = {
        {"SetupDir", "C:\\Nivra"},
        {"SetupSvrData", "NivraCoSvr.exe"},
        {"SetupFileData", "NivraSetup.exe"},
    };
  }

  std::uint32_t Call(std::uint32_t function, bool postProcessing) {
    return HandleInstallFunction(port, function, DeviceRef{}, postProcessing);
  }

  FakeCoInstallerPort port;
};

struct DifCase {
  const char* name;
  std::uint32_t function;
  bool postProcessing;
  std::uint32_t returned;
  std::vector<std::string> lines;
  std::vector<std::string> commands;  // command lines run, in order
};

void PrintTo(const DifCase& c, std::ostream* out) { *out << c.name; }

class DifTableTest : public CoInstallerTest, public ::testing::WithParamInterface<DifCase> {};

TEST_P(DifTableTest, AnswersEachInstallFunction) {
  const DifCase& c = GetParam();
  EXPECT_EQ(Call(c.function, c.postProcessing), c.returned);
  EXPECT_THAT(port.lines, ElementsAreArray(c.lines));
  std::vector<std::string> commands;
  for (const RecordedLaunch& launch : port.launches) {
    commands.push_back(launch.commandLine);
  }
  EXPECT_THAT(commands, ElementsAreArray(c.commands));
  EXPECT_THAT(port.openHandles, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    InstallFunctions, DifTableTest,
    ::testing::Values(
        DifCase{"FirstInstallPassAsksForPostProcessing", 0x02, false, 0xE0000226, {kInstallDevice}, {}},
        DifCase{"PostProcessingPassLaunchesTheAgent",
                0x02,
                true,
                0,
                {kInstallDevice, kPostProcessing, kLaunchOk},
                {"\"C:\\Nivra\\NivraCoSvr.exe\" -g"}},
        DifCase{"NewDeviceWizardFinishRemovesTheAgent",
                0x1E,
                false,
                0,
                {"[NivraCoInst]: DIF_NEWDEVICEWIZARD_FINISHINSTALL\n", kLaunchOk},
                {"\"C:\\Nivra\\NivraCoSvr.exe\" -d"}},
        DifCase{"FinishInstallActionRemovesTheAgent",
                0x2A,
                true,
                0,
                {"[NivraCoInst]: DIF_FINISHINSTALL_ACTION\n", kLaunchOk},
                {"\"C:\\Nivra\\NivraCoSvr.exe\" -d"}},
        DifCase{"SelectDeviceIsIgnored", 0x01, false, 0, {}, {}},
        DifCase{"RemoveIsIgnored", 0x05, true, 0, {}, {}},
        DifCase{"RegisterDeviceIsIgnored", 0x19, false, 0, {}, {}}),
    [](const ::testing::TestParamInfo<DifCase>& info) { return info.param.name; });

TEST_F(CoInstallerTest, PostProcessingWritesTheSetupPathThenRunsTheAgentAndWaits) {
  ASSERT_EQ(Call(kDifInstallDevice, true), kNoError);

  ASSERT_EQ(port.values.size(), 1u);
  const RecordedValue& value = port.values[0];
  EXPECT_EQ(value.key, "Software\\Zyn Corp\\ServiceAgent");
  EXPECT_EQ(value.name, "Setup_Program_Path");
  EXPECT_EQ(value.type, kRegSz);
  const std::string setupPath = "C:\\Nivra\\NivraSetup.exe";
  std::vector<std::uint8_t> expected(setupPath.begin(), setupPath.end());
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(value.data, expected);  // string length + 2

  ASSERT_EQ(port.launches.size(), 1u);
  EXPECT_EQ(port.launches[0].application, "C:\\Nivra\\NivraCoSvr.exe");
  EXPECT_EQ(port.launches[0].creationFlags, 0x0C000230u);
  EXPECT_THAT(port.calls,
              ElementsAre("OpenInf", "ReadInf SetupDir", "ReadInf SetupSvrData", "ReadInf SetupFileData",
                          "CreateKey Software\\Zyn Corp\\ServiceAgent", "SetValue Setup_Program_Path", "CloseKey",
                          "Launch \"C:\\Nivra\\NivraCoSvr.exe\" -g", "Wait 5000", "CloseHandle", "CloseHandle",
                          "CloseInf"));
}

TEST_F(CoInstallerTest, FinishInstallWaitsFiveSecondsBeforeItReadsTheInf) {
  ASSERT_EQ(Call(kDifFinishInstallAction, false), kNoError);
  EXPECT_THAT(port.calls, ElementsAre("Sleep 5000", "OpenInf", "ReadInf SetupDir", "ReadInf SetupSvrData",
                                      "Launch \"C:\\Nivra\\NivraCoSvr.exe\" -d", "Wait 5000", "CloseHandle",
                                      "CloseHandle", "CloseInf"));
  EXPECT_THAT(port.values, IsEmpty());
}

TEST_F(CoInstallerTest, DirectoryWithSpacesIsQuotedAndNamedExactly) {
  port.infSections["InstallInfo64"]["SetupDir"] = "C:\\Program Files\\Nivra Setup";
  Call(kDifInstallDevice, true);
  Call(kDifNewDeviceWizardFinishInstall, false);

  ASSERT_EQ(port.launches.size(), 2u);
  for (const RecordedLaunch& launch : port.launches) {
    EXPECT_EQ(launch.application, "C:\\Program Files\\Nivra Setup\\NivraCoSvr.exe");
  }
  EXPECT_EQ(port.launches[0].commandLine, "\"C:\\Program Files\\Nivra Setup\\NivraCoSvr.exe\" -g");
  EXPECT_EQ(port.launches[1].commandLine, "\"C:\\Program Files\\Nivra Setup\\NivraCoSvr.exe\" -d");
  ASSERT_EQ(port.values.size(), 1u);
  std::string written(port.values[0].data.begin(), port.values[0].data.end() - 2);
  EXPECT_EQ(written, "C:\\Program Files\\Nivra Setup\\NivraSetup.exe");
}

// Incomplete driver packages: what the post-processing pass still does, and what the
// finish-install pass that follows it does.
struct InfCase {
  const char* name;
  bool infOpens;
  std::vector<std::string> missingKeys;  // "*" drops the whole section
  std::vector<std::string> installLines;
  bool valueWritten;
  std::vector<std::string> finishLines;
  std::vector<std::string> commands;
};

void PrintTo(const InfCase& c, std::ostream* out) { *out << c.name; }

class InfTableTest : public CoInstallerTest, public ::testing::WithParamInterface<InfCase> {};

TEST_P(InfTableTest, IncompletePackagesWriteAndRunOnlyWhatTheyCan) {
  const InfCase& c = GetParam();
  port.infOpens = c.infOpens;
  for (const std::string& key : c.missingKeys) {
    if (key == "*") {
      port.infSections.clear();
    } else {
      port.infSections["InstallInfo64"].erase(key);
    }
  }

  EXPECT_EQ(Call(kDifInstallDevice, true), kNoError);
  std::vector<std::string> installLines{kInstallDevice, kPostProcessing};
  installLines.insert(installLines.end(), c.installLines.begin(), c.installLines.end());
  EXPECT_THAT(port.lines, ElementsAreArray(installLines));
  EXPECT_EQ(port.values.size(), c.valueWritten ? 1u : 0u);

  port.lines.clear();
  EXPECT_EQ(Call(kDifFinishInstallAction, false), kNoError);
  std::vector<std::string> finishLines{"[NivraCoInst]: DIF_FINISHINSTALL_ACTION\n"};
  finishLines.insert(finishLines.end(), c.finishLines.begin(), c.finishLines.end());
  EXPECT_THAT(port.lines, ElementsAreArray(finishLines));

  std::vector<std::string> commands;
  for (const RecordedLaunch& launch : port.launches) {
    commands.push_back(launch.commandLine);
  }
  EXPECT_THAT(commands, ElementsAreArray(c.commands));
  // Every INF that was opened is closed again, whichever way the procedure ended.
  EXPECT_THAT(port.openHandles, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    IncompletePackages, InfTableTest,
    ::testing::Values(
        InfCase{"InfCannotBeOpened", false, {}, {kOpenInfError}, false, {kOpenInfError}, {}},
        InfCase{"NoInstallInfo64Section", true, {"*"}, {}, false, {}, {}},
        InfCase{"NoSetupDir", true, {"SetupDir"}, {}, false, {}, {}},
        InfCase{"NoSetupSvrData",
                true,
                {"SetupSvrData"},
                {"[NivraCoInst]: [NivraCoInst] Query Service Name fail\n"},
                false,
                {"[NivraCoInst]: Query Service Name fail\n"},
                {}},
        InfCase{"NoSetupFileDataStillRemovesTheAgent",
                true,
                {"SetupFileData"},
                {"[NivraCoInst]: [NivraCoInst] Query Setup Package path fail\n"},
                false,
                {kLaunchOk},
                {"\"C:\\Nivra\\NivraCoSvr.exe\" -d"}}),
    [](const ::testing::TestParamInfo<InfCase>& info) { return info.param.name; });

TEST_F(CoInstallerTest, RegistryFailuresAreReportedAndTheAgentStillRuns) {
  struct Case {
    std::uint32_t createStatus;
    std::uint32_t setStatus;
    std::string message;
  };
  for (const Case& c : {Case{5, 0, "[NivraCoInstxx]: RegCreateKeyEx error code :5\n"},
                        Case{0, 1021, "[NivraCoInst]: [NivraCInst] Set Registry key fail\n"}}) {
    FakeCoInstallerPort failing;
    failing.infSections = port.infSections;
    failing.createKeyStatus = c.createStatus;
    failing.setValueStatus = c.setStatus;
    EXPECT_EQ(HandleInstallFunction(failing, kDifInstallDevice, DeviceRef{}, true), kNoError);
    EXPECT_THAT(failing.lines, ElementsAre(kInstallDevice, kPostProcessing, c.message, kLaunchOk));
    EXPECT_THAT(failing.values, IsEmpty());
    ASSERT_EQ(failing.launches.size(), 1u);
    EXPECT_THAT(failing.openHandles, IsEmpty()) << "a key opened for a failed write stays open";
  }
}

TEST_F(CoInstallerTest, FailedLaunchIsReportedAndNothingIsWaitedFor) {
  port.launchSucceeds = false;
  EXPECT_EQ(Call(kDifInstallDevice, true), kNoError);
  EXPECT_THAT(port.lines, ElementsAre(kInstallDevice, kPostProcessing, kLaunchFail));
  EXPECT_EQ(std::count(port.calls.begin(), port.calls.end(), "Wait 5000"), 0);
  EXPECT_EQ(port.values.size(), 1u);  // written before the launch
}

TEST_F(CoInstallerTest, AgentStillRunningAfterFiveSecondsIsLeftRunning) {
  port.waitResult = 0x102;
  EXPECT_EQ(Call(kDifInstallDevice, true), kNoError);
  // The wait ends by time-out; both handles are closed and the call returns, with nothing
  // between the wait and the closes that could end the process.
  auto wait = std::find(port.calls.begin(), port.calls.end(), "Wait 5000");
  ASSERT_NE(wait, port.calls.end());
  EXPECT_THAT(std::vector<std::string>(wait + 1, port.calls.end()),
              ElementsAre("CloseHandle", "CloseHandle", "CloseInf"));
  EXPECT_THAT(port.lines.back(), kLaunchOk);
}

}  // namespace
}  // namespace nivra::coinstaller
