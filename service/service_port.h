// The operating-system calls the session agent makes, behind one interface: the Win32 port is
// the real program, a recording fake drives the core in native tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::service {

using Handle = std::uintptr_t;  // 0 names nothing

struct ServiceConfig {
  std::u16string name;
  std::u16string displayName;
  std::u16string binaryPath;
  std::uint32_t serviceType = 0;
  std::uint32_t startType = 0;
  std::uint32_t errorControl = 0;
};

// The system's service status layout.
struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

enum class RegistryView {
  Own,     // the program's own view of HKEY_LOCAL_MACHINE\SOFTWARE
  Wide64,  // the 64-bit view, which the 64-bit co-installer writes
};

struct RegistryValue {
  std::uint32_t status = 0;  // Win32 error code of the read
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// One process started in a user's session with a primary token.
struct SessionLaunch {
  Handle token = 0;
  std::u16string program;  // run as exactly this file, with no arguments
  std::u16string desktop;  // window station and desktop, e.g. "winsta0\default"
};

struct ProcessHandles {
  Handle process = 0;
  Handle thread = 0;
};

using ServiceMainRoutine = std::function<void()>;
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType)>;

class ServicePort {
 public:
  virtual ~ServicePort() = default;

  virtual void DebugOutput(const std::string& line) = 0;
  virtual std::string ToAnsi(std::u16string_view text) = 0;  // the ANSI code page
  virtual std::uint32_t LastError() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;

  // Service control manager; handles are 0 on failure.
  virtual std::u16string ModuleFileName() = 0;
  virtual Handle OpenServiceManager() = 0;
  virtual Handle CreateServiceEntry(Handle manager, const ServiceConfig& config) = 0;
  virtual Handle OpenServiceEntry(Handle manager, std::u16string_view name) = 0;
  virtual bool DeleteServiceEntry(Handle service) = 0;
  virtual bool SendStopControl(Handle service) = 0;
  virtual bool StartServiceEntry(Handle service) = 0;
  virtual void CloseServiceEntry(Handle handle) = 0;

  // Hands the calling thread to the dispatcher; returns once every service has stopped, or at
  // once with false when the process was not started by the service control manager.
  virtual bool RunServiceDispatcher(std::u16string_view name, ServiceMainRoutine serviceMain) = 0;
  virtual Handle RegisterControlHandler(std::u16string_view name, ControlHandler handler) = 0;
  virtual bool ReportStatus(Handle statusHandle, const ServiceStatus& status) = 0;

  // HKEY_LOCAL_MACHINE; `capacityBytes` bounds the data read.
  virtual RegistryValue ReadMachineValue(RegistryView view, std::u16string_view subKey,
                                         std::u16string_view name, std::size_t capacityBytes) = 0;
  virtual std::uint32_t WriteMachineDword(RegistryView view, std::u16string_view subKey,
                                          std::u16string_view name, std::uint32_t value) = 0;

  // Fills `ids` with up to capacityBytes / 4 process identifiers.
  virtual bool ListProcesses(std::uint32_t* ids, std::size_t capacityBytes, std::size_t* bytesReturned) = 0;
  // The base name of the process's first module; nothing when it cannot be opened or read.
  virtual std::optional<std::u16string> ProcessModuleBaseName(std::uint32_t processId) = 0;
  // File-name comparison as the system does it: case is ignored.
  virtual bool SameFileName(std::u16string_view a, std::u16string_view b) = 0;

  virtual std::uint32_t ActiveConsoleSession() = 0;  // 0xFFFFFFFF when there is none
  virtual Handle OpenOwnProcessToken() = 0;
  virtual bool EnablePrivilege(Handle token, std::u16string_view privilege) = 0;
  virtual Handle DuplicatePrimaryToken(Handle token) = 0;
  virtual bool SetTokenSession(Handle token, std::uint32_t session) = 0;
  virtual std::optional<ProcessHandles> LaunchAsUser(const SessionLaunch& launch) = 0;
  virtual void CloseHandle(Handle handle) = 0;
};

}  // namespace nivra::service
