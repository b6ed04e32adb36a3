// A test driver whose every dispatch routine calls a handler the test sets per device, and a
// two-device stack of it (an upper device attached over a physical device object), for tests of
// requests, the I/O manager and the verifier's request rules.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/irp.h"
#include "kernel/pnp.h"

namespace kernel::test {

using Handler = std::function<NTSTATUS(DeviceObject*, Irp*)>;

struct TestDevice {
  Handler handler;
};

inline NTSTATUS TestDispatch(DeviceObject* device, Irp* irp) {
  TestDevice* test = device->Extension<TestDevice>();
  if (!test->handler) return InvalidDeviceRequest(device, irp);
  return test->handler(device, irp);
}

inline NTSTATUS TestDriverEntry(DriverObject* driver, std::string_view) {
  for (DriverDispatch& dispatch : driver->majorFunction) dispatch = &TestDispatch;
  return STATUS_SUCCESS;
}

inline NTSTATUS CompleteIrp(Irp* irp, NTSTATUS status, uintptr_t information = 0) {
  irp->ioStatus = IoStatusBlock{status, information};
  CompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// An ordered record of what happened, shared by threads.
class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// upper -> lower (a physical device object served by the test driver).
class TwoDeviceStack {
 public:
  TwoDeviceStack() {
    EXPECT_EQ(pnp::LoadDriver(&TestDriverEntry, "\\Registry\\Machine\\System\\Test", &driver), STATUS_SUCCESS);
    pnp::PhysicalDeviceOptions options;
    options.busDriver = driver;
    options.extensionSize = sizeof(TestDevice);
    EXPECT_EQ(pnp::CreatePhysicalDeviceObject(options, &lower), STATUS_SUCCESS);
    new (lower->deviceExtension) TestDevice();
    EXPECT_EQ(CreateDevice(driver, sizeof(TestDevice), FILE_DEVICE_UNKNOWN, 0, false, &upper), STATUS_SUCCESS);
    new (upper->deviceExtension) TestDevice();
    EXPECT_EQ(AttachDeviceToDeviceStack(upper, lower), lower);
    upper->flags &= ~DO_DEVICE_INITIALIZING;
  }
  ~TwoDeviceStack() {
    DetachDevice(lower);
    for (DeviceObject* device : {upper, lower}) {
      device->Extension<TestDevice>()->~TestDevice();
      DeleteDevice(device);
    }
    EXPECT_EQ(pnp::UnloadDriver(driver), STATUS_SUCCESS);
  }
  TwoDeviceStack(const TwoDeviceStack&) = delete;
  TwoDeviceStack& operator=(const TwoDeviceStack&) = delete;

  void OnUpper(Handler handler) { upper->Extension<TestDevice>()->handler = std::move(handler); }
  void OnLower(Handler handler) { lower->Extension<TestDevice>()->handler = std::move(handler); }

  DriverObject* driver = nullptr;
  DeviceObject* lower = nullptr;
  DeviceObject* upper = nullptr;
};

}  // namespace kernel::test
