// The session agent's command line, service management, service run, control handler, process
// matching and console-session launch, driven against a recording fake of the system.
#include "service/session_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>

#include "tests/service/fake_service_port.h"

namespace nivra::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// A path with a space in a directory name, used as the setup program throughout.
constexpr char16_t kSetupPath[] = u"C:\\Nivra Setup\\NivraSetup.exe";

class SessionAgentTest : public ::testing::Test {
 protected:
  // Stores the path in the 64-bit view under the agent's key, with the given type and number of
  // zero terminators.
  void SetSetupPath(std::u16string_view path, int terminators = 1, std::uint32_t type = kRegSz) {
    port.registry[{RegistryView::Wide64, kAgentKey, kSetupProgramValue}] =
        FakeRegistryValue{type, WideData(path, terminators)};
  }

  std::vector<std::string> LaunchedPrograms() const {
    std::vector<std::string> programs;
    for (const SessionLaunch& launch : port.Launches()) {
      programs.push_back(Narrow(launch.program));
    }
    return programs;
  }

  // Declared before agent so it is built first and destroyed last; agent is given it by reference.
  FakeServicePort port;
  SessionAgent agent{port};
};

// ---- Command line -------------------------------------------------------------------------

struct CommandCase {
  // One command line: its arguments, then the debug lines and the port calls expected, each in
  // order.
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

// Lets gtest name a failing case by its name instead of its bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public SessionAgentTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLineTest, FirstArgumentSelectsTheCommandAndTheExitCodeIsZero) {
  const CommandCase& c = GetParam();
  // Run answers 0 for every case, known command or not.
  EXPECT_EQ(agent.Run(c.arguments), 0);
  EXPECT_THAT(port.Lines(), ElementsAreArray(c.lines));
  EXPECT_THAT(port.Calls(), ElementsAreArray(c.calls));
  // Each command closes every handle it opened.
  EXPECT_THAT(port.OpenHandles(), IsEmpty());
}

// The file name here differs in letter case from the fixture's module path: only the directory
// comes from the running program, the file name is the service's own.
const char kInstallPathLine[] = "Install path  = \"C:\\Program Files\\Nivra\\NivracoSvr.exe\"\n";

// "-g" installs then runs, printing only the path line; only the first argument is looked at, and
// it must match exactly, case and length included.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandCase{"Install",
                    {"-i"},
                    {"Install Zyn service\n", kInstallPathLine},
                    {"OpenServiceManager", "CreateService", "CloseServiceHandle", "CloseServiceHandle"}},
        CommandCase{"Remove",
                    {"-d"},
                    {"Remove Zyn service\n", "Remove Servcice\n"},
                    {"OpenServiceManager", "OpenService NivracoSvr", "DeleteService", "CloseServiceHandle",
                     "CloseServiceHandle"}},
        CommandCase{"Stop",
                    {"-s"},
                    {"Stop Zyn service\n"},
                    {"OpenServiceManager", "OpenService NivracoSvr", "StopControl", "CloseServiceHandle",
                     "CloseServiceHandle"}},
        CommandCase{"Run",
                    {"-r"},
                    {"Run Zyn service\n"},
                    {"OpenServiceManager", "OpenService NivracoSvr", "StartService", "CloseServiceHandle",
                     "CloseServiceHandle"}},
        CommandCase{"InstallAndRunWithoutHeadline",
                    {"-g"},
                    {kInstallPathLine},
                    {"OpenServiceManager", "CreateService", "CloseServiceHandle", "CloseServiceHandle",
                     "OpenServiceManager", "OpenService NivracoSvr", "StartService", "CloseServiceHandle",
                     "CloseServiceHandle"}},
        CommandCase{"FurtherArgumentsAreIgnored",
                    {"-r", "-i"},
                    {"Run Zyn service\n"},
                    {"OpenServiceManager", "OpenService NivracoSvr", "StartService", "CloseServiceHandle",
                     "CloseServiceHandle"}},
        CommandCase{"UnknownArgumentDoesNothing", {"-x"}, {}, {}},
        CommandCase{"ComparisonIsCaseSensitive", {"-I"}, {}, {}},
        CommandCase{"NoPrefixMatching", {"-install"}, {}, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(SessionAgentTest, InstallRegistersTheQuotedProgramBesideTheRunningOne) {
  // A directory with spaces and parentheses, to show the path is quoted whole.
  port.modulePath = u"C:\\Program Files (x86)\\Zyn Corp\\Nivra Tools\\NivraCoSvr.exe";
  agent.InstallService();
  ASSERT_EQ(port.Created().size(), 1u);
  const ServiceConfig config = port.Created()[0];
  EXPECT_EQ(config.name, u"NivracoSvr");
  EXPECT_EQ(config.displayName, u"NivracoSvr");
  EXPECT_EQ(config.binaryPath, u"\"C:\\Program Files (x86)\\Zyn Corp\\Nivra Tools\\NivracoSvr.exe\"");
  EXPECT_EQ(config.serviceType, 0x10u);
  EXPECT_EQ(config.startType, 2u);
  EXPECT_EQ(config.errorControl, 1u);
}

TEST_F(SessionAgentTest, MessagesAreCutAt255Characters) {
  // 400 characters of directory make the message longer than 255.
  port.modulePath = u"C:\\" + std::u16string(400, u'd') + u"\\NivraCoSvr.exe";
  agent.InstallService();
  std::vector<std::string> lines = port.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 255u);
  // rfind at position 0 checks that the cut line still starts with the path.
  EXPECT_EQ(lines[0].rfind("Install path  = \"C:\\ddd", 0), 0u);
  // The service is still registered with the whole path: only the message is cut.
  ASSERT_EQ(port.Created().size(), 1u);
  // 420 = 3 for "C:\", 400 for the directory, 15 for "\NivracoSvr.exe" and 2 for the quotes.
  EXPECT_EQ(port.Created()[0].binaryPath.size(), 400u + 20u);
}

struct ManagementFailure {
  const char* name;
  void (SessionAgent::*operation)();
  // Pointer to the fake's flag that the case turns false.
  bool FakeServicePort::*failure;
  std::vector<std::string> lines;
};

TEST_F(SessionAgentTest, ServiceManagementFailuresAreReportedAndHandlesClosed) {
  const ManagementFailure cases[] = {
      {"run/manager", &SessionAgent::RunService, &FakeServicePort::managerOpens,
       {"[Run Service] Error with OpenSCManager\n"}},
      {"run/service", &SessionAgent::RunService, &FakeServicePort::serviceExists,
       {"[Run Service] Error with OpenService\n"}},
      {"run/start", &SessionAgent::RunService, &FakeServicePort::startSucceeds, {"Run Service xx\n"}},
      {"stop/control", &SessionAgent::StopService, &FakeServicePort::stopSucceeds, {"Stop Service\n"}},
      {"stop/service", &SessionAgent::StopService, &FakeServicePort::serviceExists, {"Stop Service\n"}},
      {"stop/manager", &SessionAgent::StopService, &FakeServicePort::managerOpens, {"Stop Service\n"}},
      {"remove/delete", &SessionAgent::RemoveService, &FakeServicePort::deleteSucceeds, {}},
      {"remove/service", &SessionAgent::RemoveService, &FakeServicePort::serviceExists, {}},
      {"install/create", &SessionAgent::InstallService, &FakeServicePort::createSucceeds, {kInstallPathLine}},
      {"install/manager", &SessionAgent::InstallService, &FakeServicePort::managerOpens, {kInstallPathLine}},
  };
  for (const ManagementFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh port and agent per case, so one failure's calls and handles do not mix with the
    // next.
    FakeServicePort failing;
    failing.*c.failure = false;
    SessionAgent failingAgent(failing);
    (failingAgent.*c.operation)();
    // Stop prints one line whichever step fails, remove prints nothing, and install prints its
    // path line before any step can fail.
    EXPECT_THAT(failing.Lines(), ElementsAreArray(c.lines));
    // Every way out closes what was opened, and nothing is closed twice.
    EXPECT_THAT(failing.OpenHandles(), IsEmpty());
    EXPECT_THAT(failing.Calls(), Not(Contains("CloseOfUnknownHandle")));
  }
}

// ---- The service's run ----------------------------------------------------------------------

TEST_F(SessionAgentTest, ServiceMainLaunchesTheSetupProgramThenStopsAndRemovesItself) {
  // Nothing in the process list runs the setup program, so ServiceMain launches it.
  SetSetupPath(kSetupPath);
  agent.ServiceMain();

  EXPECT_THAT(port.Lines(), ElementsAre("Setup Program Path:C:\\Nivra Setup\\NivraSetup.exe\n",
                                        "TargetBaseName: NivraSetup.exe\n",
                                        "[Svr] Open AP OK with C:\\Nivra Setup\\NivraSetup.exe\n",
                                        "Remove Servcice\n"));
  std::vector<std::string> calls = port.Calls();
  // Index of the first matching call; a call that never happened gives the end index, so an
  // ordering check on it fails.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // The handler is registered before the setup path is read with a 256-byte buffer.
  EXPECT_LT(at("RegisterControlHandler NivracoSvr"), at("ReadValue Setup_Program_Path 256"));
  EXPECT_LT(at("LaunchAsUser C:\\Nivra Setup\\NivraSetup.exe"), at("Sleep 1000"));
  EXPECT_LT(at("Sleep 1000"), at("ReportStatus 1"));
  EXPECT_LT(at("ReportStatus 1"), at("StopControl"));
  EXPECT_LT(at("StopControl"), at("DeleteService"));
  // Two one-second sleeps; only the one after the launch is placed here, before the stopped
  // report.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep 1000"), 2);

  // Never reported running: the one report is stopped, with the run-time type and controls.
  ASSERT_EQ(port.Reports().size(), 1u);
  const ServiceStatus status = port.Reports()[0];
  // The reported type 0x30 differs from the 0x10 the install registers.
  EXPECT_EQ(status.serviceType, 0x30u);
  EXPECT_EQ(status.currentState, kStateStopped);
  EXPECT_EQ(status.controlsAccepted, 0x81u);
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(status.checkPoint, 0u);
  EXPECT_EQ(status.waitHint, 0u);
  EXPECT_THAT(port.OpenHandles(), IsEmpty());
}

TEST_F(SessionAgentTest, ServiceMainEndsAtOnceWhenTheHandlerCannotBeRegistered) {
  SetSetupPath(kSetupPath);
  // A failed registration ends the run: nothing else is called, not even the registry read.
  port.handlerRegisters = false;
  agent.ServiceMain();
  EXPECT_THAT(port.Lines(), ElementsAre("Register Service Handle Failed\n"));
  EXPECT_THAT(port.Calls(), ElementsAre("RegisterControlHandler NivracoSvr"));
}

// The handler may be called before the registration has handed the service main its status
// handle: a stop then is reported with the handle once it is known, not lost without one.
TEST_F(SessionAgentTest, AStopBeforeTheStatusHandleIsKnownIsReportedWithIt) {
  SetSetupPath(kSetupPath);
  // Stop delivered inside RegisterControlHandler, before ServiceMain holds the status handle.
  port.controlOnRegistration = {{kControlStop, 0}};
  agent.ServiceMain();
  EXPECT_THAT(port.Calls(), Not(Contains("ReportStatusWithoutHandle")));
  std::vector<std::uint32_t> reported;
  for (const ServiceStatus& status : port.Reports()) {
    reported.push_back(status.currentState);
  }
  EXPECT_THAT(reported, ElementsAre(kStateStopped, kStateStopped)) << "the stop control's, then the service main's";
  std::vector<std::string> calls = port.Calls();
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("ReportStatus 1"), at("ReadValue Setup_Program_Path 256")) << "reported as soon as the handle is known";
}

TEST_F(SessionAgentTest, ProcessOutlivesTheDispatcherUntilTheServiceIsRemoved) {
  SetSetupPath(kSetupPath);
  // Real sleeps, so that the dispatcher's return (at the stopped report) comes well before the
  // service main's last steps.
  port.sleepScale = std::chrono::microseconds(50);
  // No arguments: the agent runs as a service through the dispatcher.
  EXPECT_EQ(agent.Run({}), 0);
  std::vector<std::string> calls = port.Calls();
  // The close after the removal is expected last when Run returns, so Run waits for the service
  // main's last steps, not only for the dispatcher.
  EXPECT_EQ(calls.back(), "CloseServiceHandle");
  EXPECT_THAT(calls, Contains("DeleteService"));
  EXPECT_THAT(port.Lines().back(), "Remove Servcice\n");
}

TEST_F(SessionAgentTest, WithoutTheServiceManagerNoArgumentsEndAtOnce) {
  port.dispatcherConnects = false;
  // The dispatcher cannot connect, and Run ends with 0 all the same.
  EXPECT_EQ(agent.Run({}), 0);
  EXPECT_THAT(port.Calls(), ElementsAre("RunServiceDispatcher NivracoSvr"));
}

// ---- Setup program path ---------------------------------------------------------------------

struct PathCase {
  const char* name;
  // nullopt leaves the value absent.
  std::optional<FakeRegistryValue> value;
  // The expected result; empty when the value is refused.
  std::u16string path;
};

TEST_F(SessionAgentTest, SetupProgramPathIsReadFromThe64BitViewWithin256Bytes) {
  const std::u16string longest(127, u'p');  // 127 characters and the terminator: 256 bytes
  // "one too long" is 128 characters and a terminator, 258 bytes, over the 256-byte buffer, so
  // nothing is read; two terminators or none give the same path, and only type kRegSz is accepted.
  const PathCase cases[] = {
      {"missing", std::nullopt, u""},
      {"plain", FakeRegistryValue{kRegSz, WideData(u"C:\\a\\b.exe")}, u"C:\\a\\b.exe"},
      {"as the co-installer writes it", FakeRegistryValue{kRegSz, WideData(u"C:\\a\\b.exe", 2)}, u"C:\\a\\b.exe"},
      {"no terminator", FakeRegistryValue{kRegSz, WideData(u"C:\\a\\b.exe", 0)}, u"C:\\a\\b.exe"},
      {"longest", FakeRegistryValue{kRegSz, WideData(longest)}, longest},
      {"one too long", FakeRegistryValue{kRegSz, WideData(longest + u"p")}, u""},
      {"expandable string", FakeRegistryValue{2, WideData(u"C:\\a\\b.exe")}, u""},
      {"binary", FakeRegistryValue{3, WideData(u"C:\\a\\b.exe")}, u""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServicePort reading;
    if (c.value) {
      reading.registry[{RegistryView::Wide64, kAgentKey, kSetupProgramValue}] = *c.value;
    }
    // The same value in the program's own view must not be what is read.
    reading.registry[{RegistryView::Own, kAgentKey, kSetupProgramValue}] =
        FakeRegistryValue{kRegSz, WideData(u"C:\\wrong\\view.exe")};
    // Each case gets its own port and agent, so only its own registry is seen.
    SessionAgent readingAgent(reading);
    EXPECT_EQ(readingAgent.ReadSetupProgramPath(), c.path);
  }
}

TEST_F(SessionAgentTest, WithoutASetupProgramPathNothingIsLaunched) {
  agent.ServiceMain();
  std::vector<std::string> lines = port.Lines();
  // The empty path still reaches the launch, where the fake refuses it with error 2.
  EXPECT_THAT(lines, ElementsAre("[] CreateProcessAsUserW fail path =  and error code = 2\n", "Remove Servcice\n"));
  EXPECT_THAT(port.Launches(), IsEmpty());
  EXPECT_THAT(port.ListCapacities(), IsEmpty()) << "an empty path counts as not running";
  EXPECT_THAT(port.OpenHandles(), IsEmpty());
}

// ---- Is the program running? ----------------------------------------------------------------

struct RunningCase {
  const char* name;
  std::u16string path;
  std::vector<FakeProcess> processes;
  bool running;
};

void PrintTo(const RunningCase& c, std::ostream* out) { *out << c.name; }

class ProgramRunningTest : public SessionAgentTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(ProgramRunningTest, MatchesTheBaseNameIgnoringCase) {
  const RunningCase& c = GetParam();
  port.processes = c.processes;
  EXPECT_EQ(agent.IsProgramRunning(c.path), c.running);
  std::vector<std::string> lines = port.Lines();
  ASSERT_FALSE(lines.empty());
  // rfind gives npos when there is no backslash, and npos + 1 wraps to 0, so "Setup.exe" is taken
  // whole.
  EXPECT_EQ(lines[0], "TargetBaseName: " + Narrow(c.path.substr(c.path.rfind(u'\\') + 1)) + "\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " Target Process is running  *********************\n"),
            c.running ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, ProgramRunningTest,
    ::testing::Values(
        RunningCase{"SameName", u"C:\\S\\Setup.exe", {{4, u"System"}, {88, u"Setup.exe"}}, true},
        RunningCase{"OtherLetterCase", u"C:\\S\\NivraSetup.exe", {{4, u"System"}, {88, u"NIVRASETUP.EXE"}}, true},
        RunningCase{"OtherName", u"C:\\S\\Setup.exe", {{4, u"System"}, {88, u"Setup2.exe"}}, false},
        RunningCase{"DirectoryIsNotCompared", u"C:\\S\\Setup.exe", {{88, u"S"}}, false},
        RunningCase{"NoDirectory", u"Setup.exe", {{88, u"setup.exe"}}, true},
        RunningCase{"UnreadableProcessIsUnknown", u"C:\\S\\Setup.exe", {{88, std::nullopt}}, false},
        RunningCase{"IdleEntryIsSkipped", u"C:\\S\\Setup.exe", {{0, u"Setup.exe"}}, false},
        RunningCase{"NoProcesses", u"C:\\S\\Setup.exe", {}, false}),
    [](const ::testing::TestParamInfo<RunningCase>& info) { return info.param.name; });

TEST_F(SessionAgentTest, ProcessListGrowsUntilItNoLongerFillsTheBuffer) {
  // 1024 processes fill the first list (512) and the second (1024) exactly; the target is last.
  for (std::uint32_t i = 1; i <= 1024; ++i) {
    // Ids 4 to 4096; only the last is the target.
    port.processes.push_back({i * 4, i == 1024 ? u"NivraSetup.exe" : u"other.exe"});
  }
  EXPECT_TRUE(agent.IsProgramRunning(kSetupPath));
  // In ids these are 512, 1024 and 1536. The first two lists come back exactly full, which gives
  // no sign whether any were left out, so the list is asked for again 512 ids larger; the third
  // has room to spare and is taken as complete.
  EXPECT_THAT(port.ListCapacities(), ElementsAre(2048u, 4096u, 6144u));
}

TEST_F(SessionAgentTest, FailedProcessListCountsAsNotRunning) {
  // With the list call failing, the target counts as not running though it is in the model.
  port.listSucceeds = false;
  port.processes = {{88, u"NivraSetup.exe"}};
  EXPECT_FALSE(agent.IsProgramRunning(kSetupPath));
}

TEST_F(SessionAgentTest, SetupProgramAlreadyRunningUnderAnotherCaseIsNotLaunchedAgain) {
  SetSetupPath(kSetupPath);
  // A differently cased name of the setup program, beside another process.
  port.processes = {{4, u"System"}, {1200, u"nivrasetup.EXE"}};
  agent.ServiceMain();
  EXPECT_THAT(port.Launches(), IsEmpty());
  // The console session is never asked for, so the launch was never begun.
  EXPECT_THAT(port.Calls(), Not(Contains("ActiveConsoleSession")));
  // The service removes itself whether it launched or not.
  EXPECT_THAT(port.Calls(), Contains("DeleteService"));
}

// ---- Launch into the console session --------------------------------------------------------

TEST_F(SessionAgentTest, LaunchUsesAPrimaryCopyOfTheServiceTokenInTheConsoleSession) {
  // A session other than the fake's default, so the token's session is shown to come from this
  // call.
  port.consoleSession = 3;
  agent.LaunchInConsoleSession(kSetupPath);

  ASSERT_EQ(port.Launches().size(), 1u);
  const SessionLaunch launch = port.Launches()[0];
  EXPECT_EQ(launch.program, kSetupPath);  // spaces and all, one program
  EXPECT_EQ(launch.desktop, u"winsta0\\default");
  // Launched with the duplicate, not with the service's own token.
  EXPECT_EQ(port.TokenKinds().at(launch.token), "primary");
  EXPECT_EQ(port.TokenSessions().at(launch.token), 3u);
  EXPECT_THAT(port.Calls(), Contains("EnablePrivilege SeTcbPrivilege on own"));
  EXPECT_THAT(port.Calls(), Not(Contains("DuplicateOfWrongToken")));
  EXPECT_THAT(port.OpenHandles(), IsEmpty());
}

struct LaunchFailure {
  const char* name;
  // Pointer to the fake's field the case sets to value.
  std::uint32_t FakeServicePort::*step;
  std::uint32_t value;
  std::string line;
};

TEST_F(SessionAgentTest, LaunchFailuresStopWithTheirMessage) {
  // The first case sets the session to 0xFFFFFFFF, which the message prints as -1; the rest set a
  // step's error code, which the message shows.
  const LaunchFailure cases[] = {
      {"no console session", &FakeServicePort::consoleSession, 0xFFFFFFFF,
       "[] Active Session ID = -1 fail and return\n"},
      {"own token", &FakeServicePort::openTokenError, 5, "[] OpenProcessToken fail and error code = 5\n"},
      {"duplicate", &FakeServicePort::duplicateError, 1346, "[] DuplicateTokenEx fail and error code = 1346\n"},
      {"session", &FakeServicePort::setSessionError, 1314, "[] SetTokenInformation fail and error code = 1314\n"},
      {"create", &FakeServicePort::launchError, 193,
       "[] CreateProcessAsUserW fail path = C:\\Nivra Setup\\NivraSetup.exe and error code = 193\n"},
  };
  for (const LaunchFailure& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServicePort failing;
    failing.*c.step = c.value;
    SessionAgent failingAgent(failing);
    failingAgent.LaunchInConsoleSession(kSetupPath);
    EXPECT_THAT(failing.Lines(), ElementsAre(c.line));
    EXPECT_THAT(failing.Launches(), IsEmpty());
    EXPECT_THAT(failing.OpenHandles(), IsEmpty()) << "tokens are closed on every way out";
  }
}

// ---- Control handler ------------------------------------------------------------------------

struct ControlCase {
  const char* name;
  std::uint32_t control;
  std::uint32_t eventType;
  std::uint32_t returned;
  std::vector<std::string> lines;  // after "ServiceCtrlHandlerEx = <low byte>"
  // States of the reports the control makes, in order.
  std::vector<std::uint32_t> reported;
  // The state the agent's status record holds afterwards.
  std::uint32_t recordedState;
};

void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class ControlTableTest : public SessionAgentTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTableTest, EachControlHasItsHandlingAndAnswer) {
  const ControlCase& c = GetParam();
  // A registered handler, as it is while the service main runs.
  SetSetupPath(kSetupPath);
  // The program counts as running, so ServiceMain launches nothing and ends; the fake keeps its
  // handler afterwards, so SendControl still reaches it.
  port.processes = {{1200, u"NivraSetup.exe"}};
  agent.ServiceMain();
  // Counts taken after ServiceMain, so only what the control adds is checked.
  std::size_t linesBefore = port.Lines().size();
  std::size_t reportsBefore = port.Reports().size();
  std::size_t launchesBefore = port.Launches().size();

  std::optional<std::uint32_t> returned = port.SendControl(c.control, c.eventType);
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(*returned, c.returned);

  std::vector<std::string> lines = port.Lines();
  // Only the low byte is printed: 0x302 prints "2".
  std::vector<std::string> expected{"ServiceCtrlHandlerEx = " + std::to_string(c.control & 0xFF) + "\n"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()),
              ElementsAreArray(expected));
  std::vector<std::uint32_t> reported;
  std::vector<ServiceStatus> reports = port.Reports();
  for (std::size_t i = reportsBefore; i < reports.size(); ++i) {
    reported.push_back(reports[i].currentState);
  }
  EXPECT_THAT(reported, ElementsAreArray(c.reported));
  EXPECT_EQ(agent.Status().currentState, c.recordedState);
  EXPECT_EQ(port.Launches().size(), launchesBefore) << "no control starts a program";
}

// Stop reports stopped and tries to close a utility; pause and continue only change the record; 5,
// 6 and 0x105 answer 120; the low byte alone picks the control, so 0x302 acts as pause.
INSTANTIATE_TEST_SUITE_P(
    Controls, ControlTableTest,
    ::testing::Values(
        ControlCase{"StopReportsStopped", 1, 0, 0, {"Close Utility: no utility path, nothing to close\n"}, {1}, 1},
        ControlCase{"PauseIsRecordedNotReported", 2, 0, 0, {}, {}, kStatePaused},
        ControlCase{"ContinueIsRecordedNotReported", 3, 0, 0, {}, {}, kStateRunning},
        ControlCase{"Interrogate", 4, 0, 0, {}, {}, 1},
        ControlCase{"Control133", 133, 0, 0, {}, {}, 1},
        ControlCase{"Control134", 134, 0, 0, {}, {}, 1},
        ControlCase{"ShutdownIsNotImplemented", 5, 0, 120, {}, {}, 1},
        ControlCase{"ParamChangeIsNotImplemented", 6, 0, 120, {}, {}, 1},
        ControlCase{"SessionLogonIsIgnored", 14, 5, 0, {}, {}, 1},
        ControlCase{"RunUtilityRunsNothing", 250, 0, 0, {"Run Utility: no utility path, nothing to run\n"}, {}, 1},
        ControlCase{"LowByteSelects", 0x300 | 2, 0, 0, {}, {}, kStatePaused},
        ControlCase{"LowByteSelectsNotImplemented", 0x105, 0, 120, {}, {}, 1}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(SessionAgentTest, LockThenUnlockIsRecordedAndChoosesTheDesktop) {
  struct Step {
    std::uint32_t event;
    std::string line;
    std::uint32_t screenLock;
    std::u16string desktop;
  };
  // Lock writes 1 and moves launches to the Winlogon desktop; unlock writes 0 and brings them back
  // to the default one.
  for (const Step& step : {Step{kSessionLock, "[U] S L\n", 1, u"winsta0\\Winlogon"},
                           Step{kSessionUnlock, "[U] S unL\n", 0, u"winsta0\\default"}}) {
    SCOPED_TRACE(step.line);
    std::size_t linesBefore = port.Lines().size();
    EXPECT_EQ(agent.HandleControl(kControlSessionChange, step.event), 0u);
    std::vector<std::string> lines = port.Lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()),
                ElementsAre("ServiceCtrlHandlerEx = 14\n", step.line));
    // Written where the setup program's path is read from, the 64-bit view, and nowhere else.
    EXPECT_FALSE(port.Value(RegistryView::Own, kScreenLockKey, kScreenLockValue).has_value());
    std::optional<FakeRegistryValue> value = port.Value(RegistryView::Wide64, kScreenLockKey, kScreenLockValue);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, kRegDword);
    // The DWORD as four bytes, least significant first.
    EXPECT_THAT(value->data, ElementsAre(step.screenLock, 0, 0, 0));
    EXPECT_EQ(agent.Locked(), step.screenLock == 1);

    // A launch after the change shows which desktop is now chosen.
    agent.LaunchInConsoleSession(kSetupPath);
    ASSERT_FALSE(port.Launches().empty());
    EXPECT_EQ(port.Launches().back().desktop, step.desktop);
  }
}

// The control handler runs on the dispatcher's thread while the service main runs on its own;
// under ThreadSanitizer this shows any unguarded sharing of the status record or locked flag.
TEST_F(SessionAgentTest, ControlsDuringTheServiceRunAreSafe) {
  SetSetupPath(kSetupPath);
  // Real sleeps at 20 µs per millisecond keep the service main running long enough for controls to
  // reach it.
  port.sleepScale = std::chrono::microseconds(20);
  std::atomic<bool> done{false};
  std::thread dispatcher([&] {
    std::uint32_t event = kSessionLock;
    while (!done) {
      // Until the handler is registered SendControl gives nullopt and the event does not
      // alternate; afterwards lock and unlock alternate, each followed by a pause.
      if (port.SendControl(kControlSessionChange, event)) {
        port.SendControl(kControlPause);
        event = event == kSessionLock ? kSessionUnlock : kSessionLock;
      }
      std::this_thread::yield();
    }
    // One last unlock after the service main ends, so Locked() is false whatever the last
    // alternation left.
    port.SendControl(kControlSessionChange, kSessionUnlock);
  });
  agent.ServiceMain();
  done = true;
  dispatcher.join();
  EXPECT_FALSE(agent.Locked());
  EXPECT_THAT(port.Calls(), Contains("DeleteService"));
}

}  // namespace
}  // namespace nivra::service
