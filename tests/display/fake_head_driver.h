// A tiny kernel driver for the user utility's tests: each adapter it adds registers one head
// interface with a chosen reference string, enables it on START and disables it on removal; it
// records every open and control request it sees and answers control codes with canned bytes.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "display/interface_ids.h"
#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/interface.h"
#include "kernel/irp.h"
#include "kernel/pnp.h"

namespace display::test {

struct SeenOpen {
  std::string fileName;
  kernel::ProcessorMode mode;
};

struct SeenRequest {
  uint32_t code = 0;
  uint32_t inputLength = 0;
  uint32_t outputLength = 0;
  kernel::ProcessorMode mode = kernel::KernelMode;
  std::string fileName;
  std::vector<uint8_t> input;   // the system buffer's first inputLength bytes
  std::vector<uint8_t> direct;  // the direct buffer's bytes, for the direct-I/O codes
};

// What the fake answers a code with: the status, and bytes copied into the system buffer (cut to
// the output length; the information count is what was copied, also with a failure status).
struct CannedAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> bytes;
};

// The device extension of one fake adapter.
struct FakeAdapterState {
  kernel::DeviceObject* self = nullptr;
  kernel::DeviceObject* pdo = nullptr;
  kernel::DeviceObject* lower = nullptr;
  kernel::PoolString link;

  std::mutex mutex;  // the fields below are read by the test while requests arrive
  NTSTATUS createStatus = STATUS_SUCCESS;
  std::map<uint32_t, CannedAnswer> answers;
  std::vector<SeenOpen> opens;
  std::vector<SeenRequest> requests;
};

// Driver-wide: the reference string the next added adapter registers its head interface with.
struct FakeDriverState {
  std::string nextReferenceString = "DISP00";
};

inline NTSTATUS FakeComplete(kernel::Irp* irp, NTSTATUS status, uintptr_t information = 0) {
  irp->ioStatus = kernel::IoStatusBlock{status, information};
  kernel::CompleteRequest(irp, kernel::IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS FakeCreate(kernel::DeviceObject* device, kernel::Irp* irp) {
  auto* state = device->Extension<FakeAdapterState>();
  kernel::FileObject* file = kernel::GetCurrentIrpStackLocation(irp)->fileObject;
  std::lock_guard<std::mutex> guard(state->mutex);
  state->opens.push_back({std::string(file->fileName.view()), irp->requestorMode});
  return FakeComplete(irp, state->createStatus);
}

inline NTSTATUS FakeSucceed(kernel::DeviceObject*, kernel::Irp* irp) { return FakeComplete(irp, STATUS_SUCCESS); }

inline NTSTATUS FakeDeviceControl(kernel::DeviceObject* device, kernel::Irp* irp) {
  auto* state = device->Extension<FakeAdapterState>();
  kernel::IoStackLocation* location = kernel::GetCurrentIrpStackLocation(irp);
  SeenRequest seen;
  seen.code = location->parameters.deviceIoControl.ioControlCode;
  seen.inputLength = location->parameters.deviceIoControl.inputBufferLength;
  seen.outputLength = location->parameters.deviceIoControl.outputBufferLength;
  seen.mode = irp->requestorMode;
  seen.fileName = std::string(location->fileObject->fileName.view());
  auto* system = static_cast<uint8_t*>(irp->associatedIrp.systemBuffer);
  if (system) seen.input.assign(system, system + seen.inputLength);
  const bool direct = kernel::IoctlMethod(seen.code) == kernel::METHOD_IN_DIRECT;
  if (direct && irp->mdlAddress) {
    auto* bytes = static_cast<uint8_t*>(kernel::MmGetSystemAddressForMdlSafe(irp->mdlAddress));
    seen.direct.assign(bytes, bytes + kernel::MmGetMdlByteCount(irp->mdlAddress));
  }
  CannedAnswer answer{STATUS_INVALID_DEVICE_REQUEST, {}};
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->requests.push_back(seen);
    if (auto found = state->answers.find(seen.code); found != state->answers.end()) answer = found->second;
  }
  // Bytes and count go back whatever the status: the I/O manager decides what reaches the caller.
  size_t copied = 0;
  if (!direct && system) {
    copied = std::min<size_t>(answer.bytes.size(), seen.outputLength);
    if (copied > 0) std::memcpy(system, answer.bytes.data(), copied);
  }
  return FakeComplete(irp, answer.status, copied);
}

inline NTSTATUS FakePnp(kernel::DeviceObject* device, kernel::Irp* irp) {
  auto* state = device->Extension<FakeAdapterState>();
  const uint8_t minor = kernel::GetCurrentIrpStackLocation(irp)->minorFunction;
  kernel::DeviceObject* lower = state->lower;
  if (minor == kernel::IRP_MN_SURPRISE_REMOVAL || minor == kernel::IRP_MN_REMOVE_DEVICE) {
    if (!state->link.empty()) {
      EXPECT_EQ(kernel::SetDeviceInterfaceState(state->link.view(), false), STATUS_SUCCESS);
    }
  }
  kernel::SkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = kernel::CallDriver(lower, irp);
  if (minor == kernel::IRP_MN_START_DEVICE && NT_SUCCESS(status)) {
    EXPECT_EQ(kernel::SetDeviceInterfaceState(state->link.view(), true), STATUS_SUCCESS);
  } else if (minor == kernel::IRP_MN_REMOVE_DEVICE) {
    kernel::DetachDevice(lower);
    state->~FakeAdapterState();
    kernel::DeleteDevice(device);
  }
  return status;
}

inline NTSTATUS FakeAddDevice(kernel::DriverObject* driver, kernel::DeviceObject* pdo) {
  kernel::DeviceObject* device = nullptr;
  NTSTATUS status =
      kernel::CreateDevice(driver, sizeof(FakeAdapterState), kernel::FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* state = new (device->deviceExtension) FakeAdapterState();
  state->self = device;
  state->pdo = pdo;
  state->lower = kernel::AttachDeviceToDeviceStack(device, pdo);
  status = kernel::RegisterDeviceInterface(pdo, kHeadInterfaceClass,
                                           kernel::DriverState<FakeDriverState>(driver)->nextReferenceString,
                                           &state->link);
  if (!state->lower || !NT_SUCCESS(status)) {
    if (state->lower) kernel::DetachDevice(pdo);
    state->~FakeAdapterState();
    kernel::DeleteDevice(device);
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  device->flags |= kernel::DO_BUFFERED_IO;
  device->flags &= ~kernel::DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

inline NTSTATUS FakeDriverEntry(kernel::DriverObject* driver, std::string_view) {
  FakeDriverState* state = nullptr;
  NTSTATUS status = kernel::CreateDriverState(driver, &state);
  if (!NT_SUCCESS(status)) return status;
  driver->majorFunction[kernel::IRP_MJ_CREATE] = &FakeCreate;
  driver->majorFunction[kernel::IRP_MJ_CLEANUP] = &FakeSucceed;
  driver->majorFunction[kernel::IRP_MJ_CLOSE] = &FakeSucceed;
  driver->majorFunction[kernel::IRP_MJ_DEVICE_CONTROL] = &FakeDeviceControl;
  driver->majorFunction[kernel::IRP_MJ_PNP] = &FakePnp;
  driver->addDevice = &FakeAddDevice;
  return STATUS_SUCCESS;
}

// The fake driver loaded, with adapters added over fresh built-in-bus PDOs; what is left is
// removed and unloaded at the end of the scope (close channels before: removal needs no open file).
class FakeDriver {
 public:
  FakeDriver() {
    EXPECT_EQ(kernel::pnp::LoadDriver(&FakeDriverEntry, "\\Registry\\Machine\\System\\FakeHead", &driver_),
              STATUS_SUCCESS);
  }
  ~FakeDriver() {
    for (kernel::DeviceObject* pdo : pdos_) {
      if (kernel::GetAttachedDevice(pdo) != pdo) {
        EXPECT_EQ(kernel::pnp::SendPnp(pdo, kernel::IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      }
      kernel::DeleteDevice(pdo);
    }
    if (driver_) {
      EXPECT_EQ(kernel::pnp::UnloadDriver(driver_), STATUS_SUCCESS);
    }
  }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // Adds an adapter whose head interface has `referenceString`; returns its PDO (null on failure).
  kernel::DeviceObject* AddAdapter(const std::string& referenceString) {
    kernel::DriverState<FakeDriverState>(driver_)->nextReferenceString = referenceString;
    kernel::DeviceObject* pdo = nullptr;
    EXPECT_EQ(kernel::pnp::CreatePhysicalDeviceObject({}, &pdo), STATUS_SUCCESS);
    if (!pdo) return nullptr;
    pdos_.push_back(pdo);
    EXPECT_EQ(kernel::pnp::AddDevice(driver_, pdo), STATUS_SUCCESS);
    return pdo;
  }
  // Adds and starts an adapter: its head interface is enabled.
  kernel::DeviceObject* StartAdapter(const std::string& referenceString) {
    kernel::DeviceObject* pdo = AddAdapter(referenceString);
    if (pdo) {
      EXPECT_EQ(kernel::pnp::SendPnp(pdo, kernel::IRP_MN_START_DEVICE), STATUS_SUCCESS);
    }
    return pdo;
  }

  static FakeAdapterState& State(kernel::DeviceObject* pdo) {
    return *kernel::GetAttachedDevice(pdo)->Extension<FakeAdapterState>();
  }
  static std::string Link(kernel::DeviceObject* pdo) { return std::string(State(pdo).link.view()); }
  static void Answer(kernel::DeviceObject* pdo, uint32_t code, CannedAnswer answer) {
    FakeAdapterState& state = State(pdo);
    std::lock_guard<std::mutex> guard(state.mutex);
    state.answers[code] = std::move(answer);
  }
  static std::vector<SeenRequest> Requests(kernel::DeviceObject* pdo) {
    FakeAdapterState& state = State(pdo);
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.requests;
  }
  static std::vector<SeenOpen> Opens(kernel::DeviceObject* pdo) {
    FakeAdapterState& state = State(pdo);
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.opens;
  }

 private:
  kernel::DriverObject* driver_ = nullptr;
  std::vector<kernel::DeviceObject*> pdos_;
};

}  // namespace display::test
