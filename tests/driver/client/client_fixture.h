// A started function device over a virtual adapter with two monitors, served by the driver's own
// create and close handlers, with both heads created (head 0 present, head 1 not): channels open
// on it by file name or by interface link, its heads' interfaces register as on a real bus, and
// monitor status and EDID come from the device.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/adapter.h"
#include "kernel/interface.h"
#include "kernel/irp.h"
#include "tests/driver/link/link_fixture.h"

namespace driver::test {

class ClientTest : public LinkTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the adapter's device with `fileName` as the create handler sees it.
  NTSTATUS Open(std::string_view fileName, kernel::FileObject** file,
                kernel::ProcessorMode mode = kernel::UserMode);
  // The monitor-status requests that reached the device, by output number, in order.
  std::vector<uint16_t> MonitorStatusRequests();
};

// Arrival and removal notices of one interface class, in the order the listener saw them.
class InterfaceNotices {
 public:
  explicit InterfaceNotices(const kernel::Guid& interfaceClass);
  ~InterfaceNotices();
  InterfaceNotices(const InterfaceNotices&) = delete;
  InterfaceNotices& operator=(const InterfaceNotices&) = delete;

  // Every notice so far, as "+link" for an arrival and "-link" for a removal.
  std::vector<std::string> Seen();

 private:
  static void OnChange(const kernel::DeviceInterfaceChange& change, void* context);
  kernel::NotificationEntry* entry_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

}  // namespace driver::test
