// A session-agent port that records every call and answers from a small in-memory model of the
// service control manager, the registry, the process list and the token calls. Thread-safe:
// the control handler runs on the test's thread while the service main runs on the fake
// dispatcher's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "service/service_port.h"

namespace nivra::service {

// One entry in the fake process list.
struct FakeProcess {
  std::uint32_t id = 0;
  std::optional<std::u16string> baseName;  // nothing: the process cannot be opened
};

// A stored registry value: its type code and raw bytes.
struct FakeRegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Keeps ASCII characters and turns every other one into '?', so recorded calls and lines stay
// plain strings.
inline std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// A REG_SZ value as Windows stores it: UTF-16LE, here with `terminators` zero characters.
inline std::vector<std::uint8_t> WideData(std::u16string_view text, int terminators = 1) {
  // Each character goes out low byte first; for example u"C:\\a\\b.exe", ten characters, with one
  // terminator makes 22 bytes.
  std::vector<std::uint8_t> data;
  for (char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  // Two zero bytes per terminator; 0 gives data with no terminator at all.
  data.insert(data.end(), static_cast<std::size_t>(terminators) * 2, 0);
  return data;
}

class FakeServicePort final : public ServicePort {
 public:
  // The model. Set before the agent runs; the fields are read under the fake's lock.
  std::u16string modulePath = u"C:\\Program Files\\Nivra\\NivraCoSvr.exe";
  // Each flag set to false makes its step fail: the call is still recorded and returns 0 or false.
  bool managerOpens = true;
  bool serviceExists = true;
  bool createSucceeds = true;
  bool deleteSucceeds = true;
  bool stopSucceeds = true;
  bool startSucceeds = true;
  bool dispatcherConnects = true;
  bool handlerRegisters = true;
  bool listSucceeds = true;
  // Listed in this order by ListProcesses; ProcessModuleBaseName looks names up here by id.
  std::vector<FakeProcess> processes;
  // Keyed by view, key and value name, so the same name in two views is two entries;
  // ReadMachineValue and WriteMachineDword both use it.
  std::map<std::tuple<RegistryView, std::u16string, std::u16string>, FakeRegistryValue> registry;
  // Returned unchanged by ActiveConsoleSession.
  std::uint32_t consoleSession = 1;
  std::uint32_t openTokenError = 0;  // non-zero: the step fails with this error code
  // Same rule as above, for the duplicate, session and launch steps.
  std::uint32_t duplicateError = 0;
  std::uint32_t setSessionError = 0;
  std::uint32_t launchError = 0;
  // Real time spent per millisecond of a requested sleep: 0 keeps the tests fast, a little
  // lets a test widen a window between two steps.
  std::chrono::microseconds sleepScale{0};
  // A control (and its event type) delivered the moment the handler is registered, before the
  // registration returns to the service: the earliest a control can come.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> controlOnRegistration;

  // What happened.
  std::vector<std::string> Lines() const { return Locked(lines_); }
  // Every accessor copies under the lock, so a test may read while the service thread is still
  // adding.
  std::vector<std::string> Calls() const { return Locked(calls_); }
  std::vector<ServiceConfig> Created() const { return Locked(created_); }
  std::vector<ServiceStatus> Reports() const { return Locked(reports_); }
  std::vector<SessionLaunch> Launches() const { return Locked(launches_); }
  std::vector<std::size_t> ListCapacities() const { return Locked(listCapacities_); }
  std::set<Handle> OpenHandles() const { return Locked(openHandles_); }
  // Reads the model through the lock, unlike the public field, for use while another thread may
  // write it.
  std::optional<FakeRegistryValue> Value(RegistryView view, std::u16string key, std::u16string name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = registry.find({view, key, name});
    if (found == registry.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  std::map<Handle, std::uint32_t> TokenSessions() const { return Locked(tokenSessions_); }
  std::map<Handle, std::string> TokenKinds() const { return Locked(tokenKinds_); }

  // Sends a control as the dispatcher would, through the handler the service registered.
  std::optional<std::uint32_t> SendControl(std::uint32_t control, std::uint32_t eventType = 0) {
    // The handler is copied under the lock and called after the lock is released: the handler
    // calls back into the port, whose methods take the same non-recursive mutex.
    ControlHandler handler;
    {
      std::lock_guard<std::mutex> guard(lock_);
      handler = handler_;
    }
    // Empty until RegisterControlHandler succeeded; nullopt tells the caller no handler got the
    // control.
    if (!handler) {
      return std::nullopt;
    }
    return handler(control, eventType);
  }

  // The service main may outlive RunServiceDispatcher; joining here keeps its thread from running
  // on a destroyed port.
  ~FakeServicePort() override {
    if (serviceThread_.joinable()) {
      serviceThread_.join();
    }
  }

  void DebugOutput(const std::string& line) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
  }

  std::string ToAnsi(std::u16string_view text) override { return Narrow(text); }

  std::uint32_t LastError() override {
    std::lock_guard<std::mutex> guard(lock_);
    return lastError_;
  }

  void Sleep(std::uint32_t milliseconds) override {
    Record("Sleep " + std::to_string(milliseconds));
    // Scaled real sleep: at 50 µs per requested millisecond, Sleep(1000) takes 50 ms; the default
    // zero returns at once.
    std::this_thread::sleep_for(sleepScale * milliseconds);
  }

  std::u16string ModuleFileName() override { return modulePath; }

  Handle OpenServiceManager() override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("OpenServiceManager");
    // A fresh non-zero handle, or 0 as the failure value.
    return managerOpens ? OpenLocked() : 0;
  }

  Handle CreateServiceEntry(Handle manager, const ServiceConfig& config) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("CreateService");
    // Also fails on a manager handle that was never issued or is already closed.
    if (!createSucceeds || !openHandles_.count(manager)) {
      return 0;
    }
    created_.push_back(config);
    return OpenLocked();
  }

  Handle OpenServiceEntry(Handle manager, std::u16string_view name) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("OpenService " + Narrow(name));
    return serviceExists && openHandles_.count(manager) ? OpenLocked() : 0;
  }

  // These three ignore the handle and only record the call and give back the set outcome.
  bool DeleteServiceEntry(Handle) override { return Outcome("DeleteService", deleteSucceeds); }
  bool SendStopControl(Handle) override { return Outcome("StopControl", stopSucceeds); }
  bool StartServiceEntry(Handle) override { return Outcome("StartService", startSucceeds); }

  void CloseServiceEntry(Handle handle) override { Close("CloseServiceHandle", handle); }

  // Runs the service main on a thread of its own, as the system does, and returns as soon as
  // the service reports stopped, as the real dispatcher does.
  bool RunServiceDispatcher(std::u16string_view name, ServiceMainRoutine serviceMain) override {
    // Recorded before the connect check, so a failed connect leaves exactly this call.
    Record("RunServiceDispatcher " + Narrow(name));
    if (!dispatcherConnects) {
      return false;
    }
    // The service main runs on its own thread; when it returns, the flag is set under the lock and
    // the waiter woken.
    serviceThread_ = std::thread([this, serviceMain] {
      serviceMain();
      std::lock_guard<std::mutex> guard(lock_);
      serviceMainReturned_ = true;
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock_);
    // Returns at the first stopped report or when the service main ends, whichever comes first,
    // while that thread may keep running until the destructor joins it.
    changed_.wait(guard, [this] { return stoppedReported_ || serviceMainReturned_; });
    return true;
  }

  Handle RegisterControlHandler(std::u16string_view name, ControlHandler handler) override {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> early;
    {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back("RegisterControlHandler " + Narrow(name));
      if (!handlerRegisters) {
        return 0;
      }
      handler_ = handler;
      // Read under the lock, once, so the delivery below needs no lock.
      early = controlOnRegistration;
    }
    // Delivered outside the lock and before the status handle is returned, the earliest a control
    // can arrive.
    if (early) {
      handler(early->first, early->second);
    }
    return kStatusHandle;
  }

  bool ReportStatus(Handle statusHandle, const ServiceStatus& status) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("ReportStatus " + std::to_string(status.currentState));
    // Any handle other than the one RegisterControlHandler gave out fails and leaves a marker the
    // tests look for.
    if (statusHandle != kStatusHandle) {
      calls_.push_back("ReportStatusWithoutHandle");
      return false;
    }
    reports_.push_back(status);
    // State 1 is the value the tests compare with kStateStopped; reporting it releases
    // RunServiceDispatcher.
    if (status.currentState == 1) {
      stoppedReported_ = true;
      changed_.notify_all();
    }
    return true;
  }

  RegistryValue ReadMachineValue(RegistryView view, std::u16string_view subKey, std::u16string_view name,
                                 std::size_t capacityBytes) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("ReadValue " + Narrow(name) + " " + std::to_string(capacityBytes));
    RegistryValue result;
    auto found = registry.find({view, std::u16string(subKey), std::u16string(name)});
    if (found == registry.end()) {
      result.status = 2;  // ERROR_FILE_NOT_FOUND
    } else if (found->second.data.size() > capacityBytes) {
      result.status = 234;  // ERROR_MORE_DATA
      result.type = found->second.type;
    } else {
      result.type = found->second.type;
      result.data = found->second.data;
    }
    return result;
  }

  std::uint32_t WriteMachineDword(RegistryView view, std::u16string_view subKey, std::u16string_view name,
                                  std::uint32_t value) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("WriteDword " + Narrow(name) + " " + std::to_string(value));
    // Creates the entry if missing and overwrites any earlier type and data.
    FakeRegistryValue& stored = registry[{view, std::u16string(subKey), std::u16string(name)}];
    stored.type = 4;
    // Stored as four bytes, least significant first: 1 becomes {1, 0, 0, 0}.
    stored.data = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return 0;
  }

  // Like the system's list: as many identifiers as fit, with no sign that some were left out.
  bool ListProcesses(std::uint32_t* ids, std::size_t capacityBytes, std::size_t* bytesReturned) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Every capacity asked for is recorded, failed calls included.
    listCapacities_.push_back(capacityBytes);
    if (!listSucceeds) {
      return false;
    }
    // For example 2048 bytes hold 512 ids; with more processes the first 512 come back and the
    // buffer is exactly full.
    std::size_t count = std::min(processes.size(), capacityBytes / sizeof(std::uint32_t));
    for (std::size_t i = 0; i < count; ++i) {
      ids[i] = processes[i].id;
    }
    *bytesReturned = count * sizeof(std::uint32_t);
    return true;
  }

  std::optional<std::u16string> ProcessModuleBaseName(std::uint32_t processId) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (const FakeProcess& process : processes) {
      if (process.id == processId) {
        // Unknown ids and processes that cannot be opened both give nullopt.
        return process.baseName;
      }
    }
    return std::nullopt;
  }

  bool SameFileName(std::u16string_view a, std::u16string_view b) override {
    // Only ASCII a to z is folded to upper case; every other character must match exactly.
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (fold(a[i]) != fold(b[i])) {
        return false;
      }
    }
    return true;
  }

  std::uint32_t ActiveConsoleSession() override {
    Record("ActiveConsoleSession");
    return consoleSession;
  }

  // A token of kind "own"; the kinds let the tests see which token each later step was given.
  Handle OpenOwnProcessToken() override { return Token("OpenOwnProcessToken", openTokenError, "own"); }

  bool EnablePrivilege(Handle token, std::u16string_view privilege) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Looks the kind up with operator[], so an unknown handle is recorded with an empty kind.
    calls_.push_back("EnablePrivilege " + Narrow(privilege) + " on " + tokenKinds_[token]);
    return true;
  }

  Handle DuplicatePrimaryToken(Handle token) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Duplicating any token but the service's own leaves a marker for the tests.
      if (tokenKinds_[token] != "own") {
        calls_.push_back("DuplicateOfWrongToken");
      }
    }
    return Token("DuplicatePrimaryToken", duplicateError, "primary");
  }

  bool SetTokenSession(Handle token, std::uint32_t session) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("SetTokenSession " + std::to_string(session));
    if (setSessionError != 0) {
      lastError_ = setSessionError;
      return false;
    }
    // Remembered per token so a test can see which session the launch token carried.
    tokenSessions_[token] = session;
    return true;
  }

  std::optional<ProcessHandles> LaunchAsUser(const SessionLaunch& launch) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("LaunchAsUser " + Narrow(launch.program));
    // As on the system, an empty program name starts nothing.
    if (launchError != 0 || launch.program.empty()) {
      // The set error wins; otherwise an empty program gives 2, which the tests see in the launch
      // failure line.
      lastError_ = launchError != 0 ? launchError : 2;
      return std::nullopt;
    }
    launches_.push_back(launch);
    // Two new handles, both of which the caller has to close for OpenHandles to end empty.
    return ProcessHandles{OpenLocked(), OpenLocked()};
  }

  void CloseHandle(Handle handle) override { Close("CloseHandle", handle); }

 private:
  // The one status handle RegisterControlHandler hands out; ReportStatus checks for it.
  static constexpr Handle kStatusHandle = 0x5757;

  template <typename T>
  T Locked(const T& value) const {
    std::lock_guard<std::mutex> guard(lock_);
    return value;
  }

  void Record(std::string call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(std::move(call));
  }

  bool Outcome(const char* call, bool succeeds) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
    return succeeds;
  }

  // Shared by the token opens: records the call, then either sets the last error and returns 0, or
  // opens a handle and tags it with its kind.
  Handle Token(const char* call, std::uint32_t error, const char* kind) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
    if (error != 0) {
      lastError_ = error;
      return 0;
    }
    Handle token = OpenLocked();
    tokenKinds_[token] = kind;
    return token;
  }

  // Caller must hold lock_. Handles count up from nextHandle_ and are never reused, so a second
  // close of the same handle is caught.
  Handle OpenLocked() {
    Handle handle = nextHandle_++;
    openHandles_.insert(handle);
    return handle;
  }

  void Close(const char* call, Handle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
    // A close of a handle that is not open, whether never issued or already closed, leaves a
    // marker.
    if (openHandles_.erase(handle) == 0) {
      calls_.push_back("CloseOfUnknownHandle");
    }
  }

  // Mutable so the const accessors can lock it; it guards the recorded state and the public model
  // fields while the agent runs.
  mutable std::mutex lock_;
  // Signalled when a stopped report arrives or the service main returns.
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> calls_;
  std::vector<ServiceConfig> created_;
  std::vector<ServiceStatus> reports_;
  std::vector<SessionLaunch> launches_;
  std::vector<std::size_t> listCapacities_;
  std::set<Handle> openHandles_;
  std::map<Handle, std::uint32_t> tokenSessions_;
  std::map<Handle, std::string> tokenKinds_;
  ControlHandler handler_;
  std::uint32_t lastError_ = 0;
  bool stoppedReported_ = false;
  bool serviceMainReturned_ = false;
  // Starts above zero so that no issued handle equals 0, the failure value.
  Handle nextHandle_ = 0x100;
  std::thread serviceThread_;
};

}  // namespace nivra::service
