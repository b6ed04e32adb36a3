// Runs the real NivraCoSvr.exe (64-bit build) under Wine's service control manager: installs
// and removes the service, and lets "-g" start it so that it launches a stub setup program in
// the console session (or leaves it alone when it already runs) and removes itself.
#include <windows.h>

#include <string>

#include "tests/coinstaller/wine/harness_support.h"

namespace {

using nivra::wine::Check;

// Both directory names contain spaces, so the command line that the stub logs only matches the log
// check in main when the launcher quotes the program path.
const std::string kSetupDir = "C:\\Nivra Service Test\\Setup Dir";
// Setup_Program_Path points here, and the stub copied to this path appends to setup.log beside
// itself, which is kSetupLog.
const std::string kSetupPath = kSetupDir + "\\Nivra Setup.exe";
const std::string kSetupLog = kSetupDir + "\\setup.log";
const std::string kOtherDir = "C:\\Nivra Service Test\\Other";

// Starts a program and, unless told not to, waits for it; returns its exit code (or ~0).
DWORD Run(const std::string& program, const std::string& arguments, HANDLE* keep = nullptr) {
  // The program is quoted so that a path with spaces stays one argument, and a space plus the
  // arguments follow only when there are any, e.g. "C:\dir\NivraCoSvr.exe" -g.
  std::string commandLine = "\"" + program + "\"" + (arguments.empty() ? "" : " " + arguments);
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("cannot start %s: %lu\n", commandLine.c_str(), GetLastError());
    // ~0u is also what a timed-out wait returns, so callers that compare with 0 count both cases
    // as failure.
    return ~0u;
  }
  CloseHandle(process.hThread);
  // With keep, the caller takes the process handle and must close it, and 0 comes back whatever
  // the program later exits with.
  if (keep != nullptr) {
    *keep = process.hProcess;
    return 0;
  }
  DWORD exitCode = ~0u;
  // After 60 s without an exit, exitCode stays ~0u and the process is left running.
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &exitCode);
  }
  CloseHandle(process.hProcess);
  return exitCode;
}

// Reports true only when the service manager says the service does not exist; a failed connection
// or any other open error counts as still present.
bool ServiceGone() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    return false;
  }
  SC_HANDLE service = OpenServiceW(manager, L"NivracoSvr", SERVICE_QUERY_STATUS);
  // The error is read straight after OpenServiceW, before the close calls can overwrite it.
  DWORD error = GetLastError();
  if (service != nullptr) {
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return service == nullptr && error == ERROR_SERVICE_DOES_NOT_EXIST;
}

// Polls for up to 30 s because a service can still exist for a while after the process that asked
// for its removal has returned.
bool WaitUntilServiceGone() { return nivra::wine::WaitFor(ServiceGone, 30000); }

void CheckRegistration(const std::string& own) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, L"NivracoSvr", SERVICE_QUERY_CONFIG) : nullptr;
  Check(service != nullptr, "-i registers service NivracoSvr");
  if (service != nullptr) {
    // 8192 bytes must hold the structure together with its strings; if they do not fit, the query
    // fails and the else branch records the error code.
    alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    DWORD needed = 0;
    if (QueryServiceConfigW(service, config, sizeof(buffer), &needed)) {
      // own already ends with a separator, as main appends the program name to it directly; the
      // expected value wraps the whole path in quotes.
      std::wstring expected = L"\"" + std::wstring(own.begin(), own.end()) + L"NivracoSvr.exe\"";
      Check(expected == config->lpBinaryPathName, "registered as the quoted program beside the running one");
      Check(config->dwServiceType == SERVICE_WIN32_OWN_PROCESS, "own-process service");
      Check(config->dwStartType == SERVICE_AUTO_START, "automatic start");
      Check(config->dwErrorControl == SERVICE_ERROR_NORMAL, "normal error control");
      Check(std::wstring(L"NivracoSvr") == config->lpDisplayName, "display name NivracoSvr");
    } else {
      Check(false, "QueryServiceConfig " + std::to_string(GetLastError()));
    }
    CloseServiceHandle(service);
  }
  if (manager != nullptr) {
    CloseServiceHandle(manager);
  }
}

// KEY_WOW64_64KEY writes to the 64-bit registry view whatever this harness's own bitness; an empty
// path deletes the value instead of setting it.
bool SetSetupProgramPath(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zyn Corp\\ServiceAgent", 0, nullptr, 0,
                      KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LONG status;
  if (path.empty()) {
    status = RegDeleteValueW(key, L"Setup_Program_Path");
    // Deleting a value that is already absent counts as success, so the no-path case does not
    // depend on earlier state.
    status = status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
  } else {
    std::wstring wide(path.begin(), path.end());
    // The size includes the terminating null, e.g. a 30-character path is stored as 31 * 2 = 62
    // bytes.
    status = RegSetValueExW(key, L"Setup_Program_Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

}  // namespace

int main() {
  const std::string own = nivra::wine::OwnDirectory();
  const std::string agent = own + "NivraCoSvr.exe";

  nivra::wine::MakeDirectories(kSetupDir);
  nivra::wine::MakeDirectories(kOtherDir);
  // The log from an earlier run is removed, so the checks on its absence and content reflect only
  // this run.
  DeleteFileA(kSetupLog.c_str());
  Check(CopyFileA((own + "stub_setup.exe").c_str(), kSetupPath.c_str(), FALSE) != FALSE, "stub setup copied");
  // The same program under another letter case, to play one that already runs.
  const std::string otherCase = kOtherDir + "\\NIVRA SETUP.EXE";
  // The upper-case copy writes its own setup.log in kOtherDir, so it never touches kSetupLog.
  Check(CopyFileA((own + "stub_setup.exe").c_str(), otherCase.c_str(), FALSE) != FALSE, "second copy made");
  Check(SetSetupProgramPath(kSetupPath), "Setup_Program_Path set in the 64-bit view");

  Check(Run(agent, "-x") == 0, "an unknown argument exits with 0");
  Check(ServiceGone(), "and installs nothing");

  Check(Run(agent, "-i") == 0, "-i exits with 0");
  CheckRegistration(own);
  Check(Run(agent, "-d") == 0, "-d exits with 0");
  Check(WaitUntilServiceGone(), "-d removes the service");

  // Already running (under another letter case): the service starts nothing.
  HANDLE running = nullptr;
  // Run returns at once here; the log file appearing is what shows that the copy started.
  Run(otherCase, "--stay", &running);
  Check(nivra::wine::WaitFor([&] { return nivra::wine::FileExists(kOtherDir + "\\setup.log"); }, 30000),
        "the copy under another case runs");
  Check(Run(agent, "-g") == 0, "-g exits with 0");
  Check(WaitUntilServiceGone(), "the service ran and removed itself");
  // kSetupLog staying absent shows that the service launched nothing while the copy named NIVRA
  // SETUP.EXE in another directory was running.
  Check(!nivra::wine::FileExists(kSetupLog), "and did not start the setup program a second time");
  // The --stay copy is ended so that the next case finds no setup program running.
  if (running != nullptr) {
    TerminateProcess(running, 0);
    WaitForSingleObject(running, 10000);
    CloseHandle(running);
  }

  // Not running: "-g" installs and starts the service, which launches it in the console session.
  Check(Run(agent, "-g") == 0, "-g exits with 0");
  // -g returns before the service launches the stub, so the log is polled for up to 30 s.
  Check(nivra::wine::WaitFor([] { return nivra::wine::FileExists(kSetupLog); }, 30000),
        "the service started the setup program");
  std::string log = nivra::wine::ReadText(kSetupLog);
  // The stub logs GetCommandLineA, so exact equality means a quoted path with no arguments.
  Check(log == "\"" + kSetupPath + "\"\n", "as exactly that program, without arguments: " + log);
  Check(WaitUntilServiceGone(), "then stopped and removed itself");

  // No Setup_Program_Path: the service still runs and removes itself, and launches nothing.
  DeleteFileA(kSetupLog.c_str());
  Check(SetSetupProgramPath(""), "Setup_Program_Path removed");
  Check(Run(agent, "-g") == 0, "-g exits with 0");
  Check(WaitUntilServiceGone(), "the service ran and removed itself without a setup program path");
  Check(!nivra::wine::FileExists(kSetupLog), "and launched nothing");

  // Check increments gFailures; any failure makes the exit code 1.
  std::printf("%d failure(s)\n", nivra::wine::gFailures);
  return nivra::wine::gFailures == 0 ? 0 : 1;
}
