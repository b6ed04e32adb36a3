// NivraCoInst's core: answers the device installer's install functions, records where the setup
// program lies and runs the session agent that brings it to the user's desktop.
#pragma once

#include <cstdint>

#include "coinstaller/coinstaller_port.h"

namespace nivra::coinstaller {

inline constexpr std::uint32_t kDifInstallDevice = 0x02;
inline constexpr std::uint32_t kDifNewDeviceWizardFinishInstall = 0x1E;
inline constexpr std::uint32_t kDifFinishInstallAction = 0x2A;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorDiPostProcessingRequired = 0xE0000226;

inline constexpr std::uint32_t kRegSz = 1;
// CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS
// | CREATE_NEW_CONSOLE
inline constexpr std::uint32_t kAgentCreationFlags = 0x0C000230;
inline constexpr std::uint32_t kAgentWaitMilliseconds = 5000;
inline constexpr std::uint32_t kRemoveDelayMilliseconds = 5000;

inline constexpr char kInfSection[] = "InstallInfo64";
inline constexpr char kAgentKey[] = "Software\\Zyn Corp\\ServiceAgent";
inline constexpr char kSetupProgramValue[] = "Setup_Program_Path";

// One call of the co-installer entry point. `postProcessing` is the context's post-processing
// flag; the installation result it carries is deliberately not consulted.
std::uint32_t HandleInstallFunction(CoInstallerPort& port, std::uint32_t installFunction,
                                    DeviceRef device, bool postProcessing);

// After the device is installed: write the setup program's path and run the agent with "-g".
void RegisterAndLaunchAgent(CoInstallerPort& port, DeviceRef device);
// When installation finishes: run the agent with "-d" in case it is still registered.
void RemoveAgent(CoInstallerPort& port, DeviceRef device);

}  // namespace nivra::coinstaller
