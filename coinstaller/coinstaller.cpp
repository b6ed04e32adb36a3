// NivraCoInst's core: the install-function table, the INF keys and the two agent commands.
#include "coinstaller/coinstaller.h"

#include <string>
#include <vector>

#include "coinstaller/diagnostic_line.h"

namespace nivra::coinstaller {
namespace {

constexpr std::size_t kMessageBytes = 256;
constexpr std::size_t kRegistryErrorMessageBytes = 512;

void Say(CoInstallerPort& port, const char* text) {
  port.DebugOutput(FormatDiagnostic(kMessageBytes, "%s", text));
}

// Closes the INF on every way out of a procedure.
class InfFile {
 public:
  InfFile(CoInstallerPort& port, Handle inf) : port_(port), inf_(inf) {}
  ~InfFile() {
    if (inf_ != 0) {
      port_.CloseInf(inf_);
    }
  }
  InfFile(const InfFile&) = delete;
  InfFile& operator=(const InfFile&) = delete;

  bool IsOpen() const { return inf_ != 0; }
  std::optional<std::string> Read(const char* key) { return port_.ReadInfLine(inf_, kInfSection, key); }

 private:
  CoInstallerPort& port_;
  Handle inf_;
};

InfFile OpenInf(CoInstallerPort& port, DeviceRef device) {
  Handle inf = port.OpenSelectedDriverInf(device);
  if (inf == 0) {
    Say(port, "[NivraCoInst]:  Open Inf file error\n");
  }
  return InfFile(port, inf);
}

std::string AgentCommand(const std::string& agentPath, const char* argument) {
  // Quoted so that a directory with spaces still names one program.
  return "\"" + agentPath + "\" " + argument;
}

void RunAgent(CoInstallerPort& port, const std::string& agentPath, const std::string& commandLine) {
  // The agent path is also passed as the program itself, so Windows never splits or searches it.
  std::optional<ProcessHandles> process = port.LaunchProcess(agentPath, commandLine, kAgentCreationFlags);
  if (!process) {
    Say(port, "[NivraCoInst]: !!!! Launch Setup App fail\n");
    return;
  }
  Say(port, "[NivraCoInst]:  Launch Setup App OK\n");
  // An agent still running after the wait is left to finish on its own.
  port.WaitForProcess(process->process, kAgentWaitMilliseconds);
  port.CloseHandle(process->process);
  port.CloseHandle(process->thread);
}

void WriteSetupProgramPath(CoInstallerPort& port, const std::string& setupPath) {
  Handle key = 0;
  std::uint32_t status = port.CreateMachineKey(kAgentKey, &key);
  if (status != 0) {
    port.DebugOutput(FormatDiagnostic(kRegistryErrorMessageBytes,
                                      "[NivraCoInstxx]: RegCreateKeyEx error code :%d\n",
                                      static_cast<int>(status)));
    return;
  }
  // The ANSI string with two zero bytes behind it: data length = string length + 2.
  std::vector<std::uint8_t> data(setupPath.begin(), setupPath.end());
  data.push_back(0);
  data.push_back(0);
  if (port.SetValue(key, kSetupProgramValue, kRegSz, data) != 0) {
    Say(port, "[NivraCoInst]: [NivraCInst] Set Registry key fail\n");
  }
  port.CloseKey(key);
}

}  // namespace

void RegisterAndLaunchAgent(CoInstallerPort& port, DeviceRef device) {
  InfFile inf = OpenInf(port, device);
  if (!inf.IsOpen()) {
    return;
  }
  std::optional<std::string> setupDir = inf.Read("SetupDir");
  if (!setupDir) {
    return;
  }
  std::string directory = *setupDir + "\\";
  std::optional<std::string> agentName = inf.Read("SetupSvrData");
  if (!agentName) {
    Say(port, "[NivraCoInst]: [NivraCoInst] Query Service Name fail\n");
    return;
  }
  std::string agentPath = directory + *agentName;
  std::string command = AgentCommand(agentPath, "-g");
  std::optional<std::string> setupName = inf.Read("SetupFileData");
  if (!setupName) {
    Say(port, "[NivraCoInst]: [NivraCoInst] Query Setup Package path fail\n");
    return;
  }
  // A registry failure is reported but does not keep the agent from running.
  WriteSetupProgramPath(port, directory + *setupName);
  RunAgent(port, agentPath, command);
}

void RemoveAgent(CoInstallerPort& port, DeviceRef device) {
  // Give the agent started by the post-processing pass time to remove itself first.
  port.Sleep(kRemoveDelayMilliseconds);
  InfFile inf = OpenInf(port, device);
  if (!inf.IsOpen()) {
    return;
  }
  std::optional<std::string> setupDir = inf.Read("SetupDir");
  if (!setupDir) {
    return;
  }
  std::optional<std::string> agentName = inf.Read("SetupSvrData");
  if (!agentName) {
    Say(port, "[NivraCoInst]: Query Service Name fail\n");
    return;
  }
  std::string agentPath = *setupDir + "\\" + *agentName;
  RunAgent(port, agentPath, AgentCommand(agentPath, "-d"));
}

std::uint32_t HandleInstallFunction(CoInstallerPort& port, std::uint32_t installFunction,
                                    DeviceRef device, bool postProcessing) {
  switch (installFunction) {
    case kDifInstallDevice:
      Say(port, "[NivraCoInst]:  DIF_INSTALLDEVICE\n");
      if (!postProcessing) {
        // Asks the installer to call again once the device is installed.
        return kErrorDiPostProcessingRequired;
      }
      Say(port, "[NivraCoInst]: DIF_INSTALLDEVICE : post processing\n");
      RegisterAndLaunchAgent(port, device);
      return kNoError;
    case kDifNewDeviceWizardFinishInstall:
      Say(port, "[NivraCoInst]: DIF_NEWDEVICEWIZARD_FINISHINSTALL\n");
      RemoveAgent(port, device);
      return kNoError;
    case kDifFinishInstallAction:
      Say(port, "[NivraCoInst]: DIF_FINISHINSTALL_ACTION\n");
      RemoveAgent(port, device);
      return kNoError;
    default:
      return kNoError;
  }
}

}  // namespace nivra::coinstaller
