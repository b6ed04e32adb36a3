// The co-installer's port onto SetupAPI, the registry and process creation of Windows.
#pragma once

#include "coinstaller/coinstaller_port.h"

namespace nivra::coinstaller {

// Each override forwards to one Win32 call. Win32 handles cross the port as the opaque Handle
// value and are cast back on the way in. Calls return a 0 handle, nullopt or a non-zero Win32
// status when they fail.
class Win32CoInstallerPort final : public CoInstallerPort {
 public:
  void DebugOutput(const std::string& line) override;
  void Sleep(std::uint32_t milliseconds) override;
  // Returns 0 or an INF handle that the caller must give to CloseInf.
  Handle OpenSelectedDriverInf(DeviceRef device) override;
  std::optional<std::string> ReadInfLine(Handle inf, std::string_view section,
                                         std::string_view key) override;
  void CloseInf(Handle inf) override;
  // Writes *key only when it returns 0.
  std::uint32_t CreateMachineKey(std::string_view subKey, Handle* key) override;
  std::uint32_t SetValue(Handle key, std::string_view name, std::uint32_t type,
                         const std::vector<std::uint8_t>& data) override;
  void CloseKey(Handle key) override;
  std::optional<ProcessHandles> LaunchProcess(const std::string& application,
                                              const std::string& commandLine,
                                              std::uint32_t creationFlags) override;
  std::uint32_t WaitForProcess(Handle process, std::uint32_t milliseconds) override;
  void CloseHandle(Handle handle) override;
};

}  // namespace nivra::coinstaller
