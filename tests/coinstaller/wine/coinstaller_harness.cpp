// Plays the Windows device installer under Wine: loads NivraCoInst.dll, selects the driver of an
// INF of ours for a device, runs the install functions in their order and checks what the real
// DLL wrote to the registry, which agent commands it ran, and what it said.
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <string>

#include "tests/coinstaller/wine/harness_support.h"

namespace {

using nivra::wine::Check;

using CoInstaller = DWORD(CALLBACK*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// A directory and an agent name with spaces: the commands must still name one program.
const std::string kSetupDir = "C:\\Nivra Test\\Setup Dir";
const std::string kAgentName = "Nivra Agent.exe";
const std::string kAgentPath = kSetupDir + "\\" + kAgentName;
const std::string kSetupPath = kSetupDir + "\\NivraSetup.exe";
const char kHardwareId[] = "USB\\VID_1A2B&PID_0C3D";

std::string Inf() {
  return "[Version]\r\n"
         "Signature=\"$Windows NT$\"\r\n"
         "Class=Display\r\n"
         "ClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}\r\n"
         "Provider=%Zyn%\r\n"
         "DriverVer=01/01/2024,1.0.0.0\r\n"
         "\r\n"
         "[Manufacturer]\r\n"
         "%Zyn%=Zyn,NTamd64\r\n"
         "\r\n"
         "[Zyn.NTamd64]\r\n"
         "%Adapter%=NivraInstall," + std::string(kHardwareId) + "\r\n"
         "\r\n"
         "[NivraInstall]\r\n"
         "\r\n"
         "[InstallInfo64]\r\n"
         "SetupDir=" + kSetupDir + "\r\n"
         "SetupSvrData=" + kAgentName + "\r\n"
         "SetupFileData=NivraSetup.exe\r\n"
         "\r\n"
         "[Strings]\r\n"
         "Zyn=\"Zyn Corp\"\r\n"
         "Adapter=\"Nivra test adapter\"\r\n";
}

// A device information element whose selected driver comes from our INF, as the installer has
// it when it calls co-installers.
bool SelectDriver(HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& infPath) {
  GUID displayClass = {0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
  device->cbSize = sizeof(*device);
  if (!SetupDiCreateDeviceInfoA(set, "NIVRATEST", &displayClass, nullptr, nullptr, DICD_GENERATE_ID, device)) {
    std::printf("SetupDiCreateDeviceInfo: %lu\n", GetLastError());
    return false;
  }
  char ids[64] = {};
  std::strcpy(ids, kHardwareId);  // a multi-string: the buffer's zeros end it twice
  if (!SetupDiSetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, reinterpret_cast<BYTE*>(ids),
                                         static_cast<DWORD>(std::strlen(kHardwareId) + 2))) {
    std::printf("SetupDiSetDeviceRegistryProperty: %lu\n", GetLastError());
    return false;
  }
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof(params);
  if (!SetupDiGetDeviceInstallParamsA(set, device, &params)) {
    return false;
  }
  params.Flags |= DI_ENUMSINGLEINF;
  std::strncpy(params.DriverPath, infPath.c_str(), MAX_PATH - 1);
  if (!SetupDiSetDeviceInstallParamsA(set, device, &params)) {
    return false;
  }
  if (!SetupDiBuildDriverInfoList(set, device, SPDIT_COMPATDRIVER)) {
    std::printf("SetupDiBuildDriverInfoList: %lu\n", GetLastError());
    return false;
  }
  // The installer's own choice of the best match (Wine lacks SetupDiSetSelectedDriver).
  if (!SetupDiSelectBestCompatDrv(set, device)) {
    std::printf("SetupDiSelectBestCompatDrv: %lu\n", GetLastError());
    return false;
  }
  return true;
}

DWORD Call(CoInstaller function, DI_FUNCTION code, HDEVINFO set, SP_DEVINFO_DATA* device, bool postProcessing,
           DWORD* elapsed) {
  COINSTALLER_CONTEXT_DATA context{};
  context.PostProcessing = postProcessing;
  context.InstallResult = NO_ERROR;
  ULONGLONG start = GetTickCount64();
  DWORD result = function(code, set, device, &context);
  *elapsed = static_cast<DWORD>(GetTickCount64() - start);
  return result;
}

bool SameLines(const std::vector<std::string>& expected) {
  bool same = nivra::wine::gDebugLines == expected;
  if (!same) {
    for (const std::string& line : nivra::wine::gDebugLines) {
      std::printf("  said: %s", line.c_str());
    }
  }
  nivra::wine::gDebugLines.clear();
  return same;
}

}  // namespace

int main() {
  nivra::wine::StartCapturingDebugOutput();
  const std::string own = nivra::wine::OwnDirectory();
  const std::string agentLog = kSetupDir + "\\agent.log";

  // A fresh package directory holding the stub agent and the INF.
  nivra::wine::MakeDirectories(kSetupDir);
  DeleteFileA(agentLog.c_str());
  Check(CopyFileA((own + "stub_agent.exe").c_str(), kAgentPath.c_str(), FALSE) != FALSE, "stub agent copied");
  const std::string infPath = kSetupDir + "\\nivratest.inf";
  Check(nivra::wine::WriteText(infPath, Inf()), "INF written");
  RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zyn Corp\\ServiceAgent", KEY_WOW64_64KEY, 0);

  HMODULE dll = LoadLibraryA((own + "NivraCoInst.dll").c_str());
  Check(dll != nullptr, "NivraCoInst.dll loads");
  auto coInstaller = reinterpret_cast<CoInstaller>(GetProcAddress(dll, "NivraCoInstFunc"));
  Check(coInstaller != nullptr, "NivraCoInstFunc is exported undecorated");
  if (coInstaller == nullptr) {
    return 1;
  }

  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA device{};
  bool selected = SelectDriver(set, &device, infPath);
  Check(selected, "a driver from our INF is selected for the device");
  if (!selected) {
    return 1;
  }

  DWORD elapsed = 0;
  Check(Call(coInstaller, DIF_SELECTBESTCOMPATDRV, set, &device, false, &elapsed) == NO_ERROR,
        "another install function returns NO_ERROR");
  Check(SameLines({}), "and says nothing");

  Check(Call(coInstaller, DIF_INSTALLDEVICE, set, &device, false, &elapsed) == ERROR_DI_POSTPROCESSING_REQUIRED,
        "first DIF_INSTALLDEVICE pass asks for post-processing (0xE0000226)");
  Check(SameLines({"[NivraCoInst]:  DIF_INSTALLDEVICE\n"}), "first pass message");
  HKEY key = nullptr;
  Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zyn Corp\\ServiceAgent", 0, KEY_READ | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS,
        "nothing written before the device is installed");

  Check(Call(coInstaller, DIF_INSTALLDEVICE, set, &device, true, &elapsed) == NO_ERROR,
        "post-processing pass returns NO_ERROR");
  std::printf("post-processing pass took %lu ms\n", elapsed);
  Check(SameLines({"[NivraCoInst]:  DIF_INSTALLDEVICE\n", "[NivraCoInst]: DIF_INSTALLDEVICE : post processing\n",
                   "[NivraCoInst]:  Launch Setup App OK\n"}),
        "post-processing messages");
  Check(elapsed >= 4500, "the co-installer waited about 5 seconds for the agent");
  std::string log = nivra::wine::ReadText(agentLog);
  Check(log.find("\"" + kAgentPath + "\" -g") != std::string::npos,
        "the agent was started with the quoted path and -g: " + log);
  Check(log.find("-g done") == std::string::npos, "and was left running when the wait ended");

  // The value, through both string forms of the registry.
  Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zyn Corp\\ServiceAgent", 0, KEY_READ | KEY_WOW64_64KEY,
                      &key) == ERROR_SUCCESS,
        "key Software\\Zyn Corp\\ServiceAgent exists in the 64-bit view");
  char ansi[512] = {};
  DWORD type = 0;
  DWORD size = sizeof(ansi);
  Check(RegQueryValueExA(key, "Setup_Program_Path", nullptr, &type, reinterpret_cast<BYTE*>(ansi), &size) ==
            ERROR_SUCCESS,
        "Setup_Program_Path is readable");
  Check(type == REG_SZ, "of type REG_SZ");
  Check(std::string(ansi) == kSetupPath, "holding the setup program path: " + std::string(ansi));
  Check(size == kSetupPath.size() + 2, "data length = string length + 2, got " + std::to_string(size));
  wchar_t wide[512] = {};
  size = sizeof(wide);
  LONG wideStatus =
      RegQueryValueExW(key, L"Setup_Program_Path", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size);
  Check(wideStatus == ERROR_SUCCESS && size == (kSetupPath.size() + 2) * 2,
        "read as the agent reads it: a wide string of " + std::to_string(size) + " bytes");
  std::wstring expectedWide(kSetupPath.begin(), kSetupPath.end());
  Check(expectedWide == wide, "with the same text");
  RegCloseKey(key);

  Check(Call(coInstaller, DIF_NEWDEVICEWIZARD_FINISHINSTALL, set, &device, false, &elapsed) == NO_ERROR,
        "DIF_NEWDEVICEWIZARD_FINISHINSTALL returns NO_ERROR");
  std::printf("finish-install call took %lu ms\n", elapsed);
  Check(SameLines({"[NivraCoInst]: DIF_NEWDEVICEWIZARD_FINISHINSTALL\n", "[NivraCoInst]:  Launch Setup App OK\n"}),
        "finish-install messages");
  Check(elapsed >= 4500, "the finish-install call waited 5 seconds first");
  log = nivra::wine::ReadText(agentLog);
  std::size_t install = log.find("\"" + kAgentPath + "\" -g");
  std::size_t remove = log.find("\"" + kAgentPath + "\" -d");
  Check(remove != std::string::npos && remove > install, "the agent was then run with -d: " + log);
  Check(nivra::wine::WaitFor([&] { return nivra::wine::ReadText(agentLog).find("-g done") != std::string::npos; },
                             15000),
        "the agent left running finished on its own");

  SetupDiDestroyDeviceInfoList(set);
  FreeLibrary(dll);
  std::printf("%d failure(s)\n", nivra::wine::gFailures);
  return nivra::wine::gFailures == 0 ? 0 : 1;
}
