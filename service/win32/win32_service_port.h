// The session agent's port onto the Windows service control manager, registry, process list,
// tokens and process creation.
#pragma once

#include "service/service_port.h"

namespace nivra::service {

class Win32ServicePort final : public ServicePort {
 public:
  void DebugOutput(const std::string& line) override;
  std::string ToAnsi(std::u16string_view text) override;
  std::uint32_t LastError() override;
  void Sleep(std::uint32_t milliseconds) override;

  std::u16string ModuleFileName() override;
  Handle OpenServiceManager() override;
  Handle CreateServiceEntry(Handle manager, const ServiceConfig& config) override;
  Handle OpenServiceEntry(Handle manager, std::u16string_view name) override;
  bool DeleteServiceEntry(Handle service) override;
  bool SendStopControl(Handle service) override;
  bool StartServiceEntry(Handle service) override;
  void CloseServiceEntry(Handle handle) override;

  bool RunServiceDispatcher(std::u16string_view name, ServiceMainRoutine serviceMain) override;
  Handle RegisterControlHandler(std::u16string_view name, ControlHandler handler) override;
  bool ReportStatus(Handle statusHandle, const ServiceStatus& status) override;

  RegistryValue ReadMachineValue(RegistryView view, std::u16string_view subKey, std::u16string_view name,
                                 std::size_t capacityBytes) override;
  std::uint32_t WriteMachineDword(RegistryView view, std::u16string_view subKey, std::u16string_view name,
                                  std::uint32_t value) override;

  bool ListProcesses(std::uint32_t* ids, std::size_t capacityBytes, std::size_t* bytesReturned) override;
  std::optional<std::u16string> ProcessModuleBaseName(std::uint32_t processId) override;
  bool SameFileName(std::u16string_view a, std::u16string_view b) override;

  std::uint32_t ActiveConsoleSession() override;
  Handle OpenOwnProcessToken() override;
  bool EnablePrivilege(Handle token, std::u16string_view privilege) override;
  Handle DuplicatePrimaryToken(Handle token) override;
  bool SetTokenSession(Handle token, std::uint32_t session) override;
  std::optional<ProcessHandles> LaunchAsUser(const SessionLaunch& launch) override;
  void CloseHandle(Handle handle) override;
};

}  // namespace nivra::service
