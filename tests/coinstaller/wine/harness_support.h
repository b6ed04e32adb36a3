// Small helpers shared by the Wine test harnesses: checks that count failures, paths beside the
// harness, files, waiting with a deadline, and capture of the debugger output of this process.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace nivra::wine {

inline int gFailures = 0;

inline void Check(bool condition, const std::string& what) {
  std::printf("%s: %s\n", condition ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!condition) {
    ++gFailures;
  }
}

inline std::string OwnDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory(path);
  return directory.substr(0, directory.rfind('\\') + 1);
}

inline std::string ReadText(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
      text.append(buffer, read);
    }
    std::fclose(file);
  }
  return text;
}

inline bool WriteText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

inline bool AppendLine(const std::string& path, const std::string& line) {
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    return false;
  }
  std::fprintf(file, "%s\n", line.c_str());
  return std::fclose(file) == 0;
}

inline bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Polls until `done` holds or the time is up; generous, as the machine may be loaded.
inline bool WaitFor(const std::function<bool()>& done, DWORD milliseconds) {
  ULONGLONG deadline = GetTickCount64() + milliseconds;
  while (!done()) {
    if (GetTickCount64() > deadline) {
      return false;
    }
    Sleep(100);
  }
  return true;
}

inline bool MakeDirectories(const std::string& path) {
  for (std::size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1)) {
    CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
  }
  return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Lines this process wrote to the debugger output: OutputDebugStringA raises an exception that
// a vectored handler sees before the system's default handling.
inline std::vector<std::string> gDebugLines;

inline LONG CALLBACK CaptureDebugOutput(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
    const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    std::size_t length = static_cast<std::size_t>(record->ExceptionInformation[0]);
    std::string line(text, length > 0 ? length - 1 : 0);
    gDebugLines.push_back(line);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

inline void StartCapturingDebugOutput() { AddVectoredExceptionHandler(1, CaptureDebugOutput); }

}  // namespace nivra::wine
