// The operating-system calls the co-installer makes, behind one interface: the Win32 port is the
// real DLL, a recording fake drives the core in native tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::coinstaller {

using Handle = std::uintptr_t;  // 0 names nothing

// The device installer's view of the device being installed, passed through untouched.
struct DeviceRef {
  void* deviceInfoSet = nullptr;
  void* deviceInfoData = nullptr;
};

struct ProcessHandles {
  Handle process = 0;
  Handle thread = 0;
};

class CoInstallerPort {
 public:
  virtual ~CoInstallerPort() = default;

  virtual void DebugOutput(const std::string& line) = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;

  // The INF of the driver selected for the device, opened in the Windows 4 style; 0 on failure.
  virtual Handle OpenSelectedDriverInf(DeviceRef device) = 0;
  // The text of the line `key` in `section`, at most 260 bytes with its terminator.
  virtual std::optional<std::string> ReadInfLine(Handle inf, std::string_view section,
                                                 std::string_view key) = 0;
  virtual void CloseInf(Handle inf) = 0;

  // HKEY_LOCAL_MACHINE, 64-bit view; both return a Win32 error code.
  virtual std::uint32_t CreateMachineKey(std::string_view subKey, Handle* key) = 0;
  virtual std::uint32_t SetValue(Handle key, std::string_view name, std::uint32_t type,
                                 const std::vector<std::uint8_t>& data) = 0;
  virtual void CloseKey(Handle key) = 0;

  // Runs exactly `application`; `commandLine` is what the program sees as its command line.
  virtual std::optional<ProcessHandles> LaunchProcess(const std::string& application,
                                                      const std::string& commandLine,
                                                      std::uint32_t creationFlags) = 0;
  // Returns the wait result: 0 when the process ended, 0x102 on time-out.
  virtual std::uint32_t WaitForProcess(Handle process, std::uint32_t milliseconds) = 0;
  virtual void CloseHandle(Handle handle) = 0;
};

}  // namespace nivra::coinstaller
