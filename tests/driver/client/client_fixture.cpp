// The client interface's test adapter: the device link's function device with the driver's own
// create and close handlers, so that channel names and device interfaces take the paths the
// system gives them.
#include "tests/driver/client/client_fixture.h"

#include "device/profile.h"
#include "driver/client/channels.h"
#include "driver/link/vendor_requests.h"
#include "driver/pipeline/head.h"
#include "kernel/io.h"
#include "kernel/machine.h"

namespace driver::test {

// Uses the link fixture's started device, then points create and close at the driver's handlers,
// so every Open in these tests goes through DispatchCreate and DispatchClose. Both heads are
// created, but only head 0 is marked present. requestsAdmitted is set because create refuses
// channels without it.
void ClientTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(Start(device::profiles::ClassicUsb2()));
  driver->majorFunction[kernel::IRP_MJ_CREATE] = &DispatchCreate;
  driver->majorFunction[kernel::IRP_MJ_CLOSE] = &DispatchClose;
  for (uint16_t index = 0; index < 2; ++index) {
    ASSERT_EQ(CreateHead(*adapter, adapter->heads[index], index, 10, 512), STATUS_SUCCESS);
  }
  adapter->heads[0].present = 1;
  adapter->requestsAdmitted = 1;
}

void ClientTest::TearDown() {
  // Injected faults are cleared first, so a fault a test left behind cannot fail DestroyHead
  // below.
  kernel::verifier::ClearInterfaceFaults();
  kernel::verifier::ClearAllocationFaults();
  if (adapter != nullptr) {
    for (HeadContext& head : adapter->heads) {
      // Heads whose adapter pointer is null are skipped.
      if (head.adapter != nullptr) {
        EXPECT_EQ(DestroyHead(head), STATUS_SUCCESS);
      }
    }
  }
  // The link fixture tears down only after the heads are destroyed.
  LinkTest::TearDown();
}

NTSTATUS ClientTest::Open(std::string_view fileName, kernel::FileObject** file, kernel::ProcessorMode mode) {
  // Opens the function device with the name as the file name, the part that the create handler
  // parses into a tag.
  return kernel::io::OpenDevice(fdo, fileName, mode, file);
}

// Filters the vendor control log by request code and keeps each request's wValue.
std::vector<uint16_t> ClientTest::MonitorStatusRequests() {
  std::vector<uint16_t> outputs;
  for (const auto& record : VendorControls()) {
    if (record.setup.bRequest == vendor_request::kMonitorStatus) outputs.push_back(record.setup.wValue);
  }
  return outputs;
}

InterfaceNotices::InterfaceNotices(const kernel::Guid& interfaceClass) {
  // Registers with this object as the context that OnChange casts back.
  EXPECT_EQ(kernel::RegisterInterfaceNotification(interfaceClass, false, &OnChange, this, &entry_), STATUS_SUCCESS);
}

InterfaceNotices::~InterfaceNotices() {
  // Unregisters only when registration stored an entry.
  if (entry_ != nullptr) (void)kernel::UnregisterPlugPlayNotification(entry_);
}

std::vector<std::string> InterfaceNotices::Seen() {
  // Pending notifications are flushed before the copy, so notices raised before the call are
  // included.
  kernel::FlushPlugPlayNotifications();
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void InterfaceNotices::OnChange(const kernel::DeviceInterfaceChange& change, void* context) {
  auto* self = static_cast<InterfaceNotices*>(context);
  // The lock is needed because notices arrive through the notification path while Seen may be
  // copying the list.
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->seen_.push_back((change.event == kernel::InterfaceChange::Arrival ? "+" : "-") +
                        std::string(change.symbolicLinkName));
}

}  // namespace driver::test
