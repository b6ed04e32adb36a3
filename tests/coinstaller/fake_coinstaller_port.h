// A co-installer port that records every call and answers from a small in-memory model of an
// INF file, the registry and process creation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coinstaller/coinstaller_port.h"

namespace nivra::coinstaller {

struct RecordedValue {
  std::string key;
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct RecordedLaunch {
  std::string application;
  std::string commandLine;
  std::uint32_t creationFlags = 0;
};

class FakeCoInstallerPort final : public CoInstallerPort {
 public:
  // The model: what the next calls will find.
  bool infOpens = true;
  std::map<std::string, std::map<std::string, std::string>> infSections;
  std::uint32_t createKeyStatus = 0;
  std::uint32_t setValueStatus = 0;
  bool launchSucceeds = true;
  std::uint32_t waitResult = 0;  // 0: the process ended; 0x102: still running

  // What happened.
  std::vector<std::string> lines;  // debugger output
  std::vector<std::string> calls;  // every call, in order
  std::vector<RecordedValue> values;
  std::vector<RecordedLaunch> launches;
  std::set<Handle> openHandles;  // INF files, keys and process handles not yet closed

  void DebugOutput(const std::string& line) override { lines.push_back(line); }

  void Sleep(std::uint32_t milliseconds) override { calls.push_back("Sleep " + std::to_string(milliseconds)); }

  Handle OpenSelectedDriverInf(DeviceRef) override {
    calls.push_back("OpenInf");
    return infOpens ? Open() : 0;
  }

  std::optional<std::string> ReadInfLine(Handle inf, std::string_view section, std::string_view key) override {
    calls.push_back("ReadInf " + std::string(key));
    if (!openHandles.count(inf)) {
      return std::nullopt;
    }
    auto found = infSections.find(std::string(section));
    if (found == infSections.end()) {
      return std::nullopt;
    }
    auto line = found->second.find(std::string(key));
    if (line == found->second.end()) {
      return std::nullopt;
    }
    return line->second;
  }

  void CloseInf(Handle inf) override {
    calls.push_back("CloseInf");
    Close(inf);
  }

  std::uint32_t CreateMachineKey(std::string_view subKey, Handle* key) override {
    calls.push_back("CreateKey " + std::string(subKey));
    if (createKeyStatus != 0) {
      return createKeyStatus;
    }
    *key = Open();
    keyNames_[*key] = std::string(subKey);
    return 0;
  }

  std::uint32_t SetValue(Handle key, std::string_view name, std::uint32_t type,
                         const std::vector<std::uint8_t>& data) override {
    calls.push_back("SetValue " + std::string(name));
    if (setValueStatus != 0) {
      return setValueStatus;
    }
    values.push_back(RecordedValue{keyNames_[key], std::string(name), type, data});
    return 0;
  }

  void CloseKey(Handle key) override {
    calls.push_back("CloseKey");
    Close(key);
  }

  std::optional<ProcessHandles> LaunchProcess(const std::string& application, const std::string& commandLine,
                                              std::uint32_t creationFlags) override {
    calls.push_back("Launch " + commandLine);
    if (!launchSucceeds) {
      return std::nullopt;
    }
    launches.push_back(RecordedLaunch{application, commandLine, creationFlags});
    return ProcessHandles{Open(), Open()};
  }

  std::uint32_t WaitForProcess(Handle process, std::uint32_t milliseconds) override {
    calls.push_back("Wait " + std::to_string(milliseconds));
    return waitResult;
  }

  void CloseHandle(Handle handle) override {
    calls.push_back("CloseHandle");
    Close(handle);
  }

 private:
  Handle Open() {
    Handle handle = nextHandle_++;
    openHandles.insert(handle);
    return handle;
  }
  void Close(Handle handle) {
    // Closing what is not open is a fault in the caller; record it so the test sees it.
    if (openHandles.erase(handle) == 0) {
      calls.push_back("CloseOfUnknownHandle");
    }
  }

  Handle nextHandle_ = 0x100;
  std::map<Handle, std::string> keyNames_;
};

}  // namespace nivra::coinstaller
