// The co-installer's port onto SetupAPI, the registry and process creation of Windows.
#include "coinstaller/win32/win32_coinstaller_port.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>

namespace nivra::coinstaller {
namespace {

// The detail record's fixed part is all we need: the INF file name lies in it, so a
// buffer-too-small answer (the hardware-ID list did not fit) still gives the file name.
constexpr DWORD kDriverDetailBytes = 808;
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_A) <= kDriverDetailBytes);

// A Windows line is at most 260 bytes with its terminator.
constexpr DWORD kInfLineBytes = 260;

HANDLE AsHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

void Win32CoInstallerPort::DebugOutput(const std::string& line) { OutputDebugStringA(line.c_str()); }

void Win32CoInstallerPort::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

// Returns 0 on every failure (no selected driver, a detail call failing for a reason other than
// the buffer being too small, or the INF not opening), so callers test the result against 0. A
// non-zero result is open and must go to CloseInf.
Handle Win32CoInstallerPort::OpenSelectedDriverInf(DeviceRef device) {
  auto deviceInfoSet = static_cast<HDEVINFO>(device.deviceInfoSet);
  auto deviceInfoData = static_cast<PSP_DEVINFO_DATA>(device.deviceInfoData);

  SP_DRVINFO_DATA_V2_A driver{};
  driver.cbSize = sizeof(driver);
  if (!SetupDiGetSelectedDriverA(deviceInfoSet, deviceInfoData, &driver)) {
    return 0;
  }
  // The buffer is aligned for the detail record because it is written and read through the cast
  // pointer below.
  alignas(SP_DRVINFO_DETAIL_DATA_A) unsigned char detailBuffer[kDriverDetailBytes] = {};
  auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_A*>(detailBuffer);
  // cbSize names the fixed record, not the larger buffer, as SetupAPI expects.
  detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_A);
  if (!SetupDiGetDriverInfoDetailA(deviceInfoSet, deviceInfoData, &driver, detail,
                                   kDriverDetailBytes, nullptr) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return 0;
  }
  // InfFileName lies in the fixed part, so it is filled even when the detail call answered
  // ERROR_INSUFFICIENT_BUFFER.
  HINF inf = SetupOpenInfFileA(detail->InfFileName, nullptr, INF_STYLE_WIN4, nullptr);
  // A failed open returns INVALID_HANDLE_VALUE, not null, and is turned into the 0 that callers
  // check for.
  if (inf == INVALID_HANDLE_VALUE) {
    return 0;
  }
  return reinterpret_cast<Handle>(inf);
}

// The views are copied into strings because the API needs terminated names. Only the INF handle,
// section and key pick the line. A missing line, or a line too long for kInfLineBytes, gives
// nullopt.
std::optional<std::string> Win32CoInstallerPort::ReadInfLine(Handle inf, std::string_view section,
                                                             std::string_view key) {
  std::string sectionName(section);
  std::string keyName(key);
  char text[kInfLineBytes] = {};
  if (!SetupGetLineTextA(nullptr, reinterpret_cast<HINF>(inf), sectionName.c_str(), keyName.c_str(),
                         text, kInfLineBytes, nullptr)) {
    return std::nullopt;
  }
  return std::string(text);
}

void Win32CoInstallerPort::CloseInf(Handle inf) { SetupCloseInfFile(reinterpret_cast<HINF>(inf)); }

// Creates the key or opens it if it exists. *key is written only on success, and the caller then
// owns it and must pass it to CloseKey. Returns the Win32 status, ERROR_SUCCESS (0) on success.
std::uint32_t Win32CoInstallerPort::CreateMachineKey(std::string_view subKey, Handle* key) {
  std::string name(subKey);
  HKEY opened = nullptr;
  // The session agent reads the same 64-bit view, whichever bitness it is built for.
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &opened, nullptr);
  if (status == ERROR_SUCCESS) {
    *key = reinterpret_cast<Handle>(opened);
  }
  return static_cast<std::uint32_t>(status);
}

// The bytes are written exactly as given, with their size as the length, and `type` goes to the
// registry unchanged. Returns the Win32 status.
std::uint32_t Win32CoInstallerPort::SetValue(Handle key, std::string_view name, std::uint32_t type,
                                             const std::vector<std::uint8_t>& data) {
  std::string valueName(name);
  return static_cast<std::uint32_t>(RegSetValueExA(reinterpret_cast<HKEY>(key), valueName.c_str(), 0,
                                                   type, data.data(), static_cast<DWORD>(data.size())));
}

void Win32CoInstallerPort::CloseKey(Handle key) { RegCloseKey(reinterpret_cast<HKEY>(key)); }

// The new process inherits no handles, and it takes this process's environment and current
// directory. On success the caller owns both handles and must close each one with CloseHandle.
std::optional<ProcessHandles> Win32CoInstallerPort::LaunchProcess(const std::string& application,
                                                                  const std::string& commandLine,
                                                                  std::uint32_t creationFlags) {
  // CreateProcessA may write into the command line, so it gets its own buffer.
  std::string writableCommand = commandLine;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(application.c_str(), writableCommand.data(), nullptr, nullptr, FALSE,
                      creationFlags, nullptr, nullptr, &startup, &process)) {
    return std::nullopt;
  }
  return ProcessHandles{reinterpret_cast<Handle>(process.hProcess),
                        reinterpret_cast<Handle>(process.hThread)};
}

// Returns WaitForSingleObject's code unchanged: WAIT_OBJECT_0 once the process has ended, and
// WAIT_TIMEOUT when `milliseconds` pass first.
std::uint32_t Win32CoInstallerPort::WaitForProcess(Handle process, std::uint32_t milliseconds) {
  return WaitForSingleObject(AsHandle(process), milliseconds);
}

void Win32CoInstallerPort::CloseHandle(Handle handle) { ::CloseHandle(AsHandle(handle)); }

}  // namespace nivra::coinstaller
