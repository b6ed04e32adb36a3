// The head and surface device interfaces: when they are registered, enabled, withdrawn and freed.
#include "driver/client/device_interfaces.h"

#include "driver/client/edid_cache.h"
#include "driver/link/vendor_requests.h"

namespace driver {
namespace {

kernel::DeviceObject* PhysicalDeviceOf(const HeadContext& head) {
  return head.adapter != nullptr ? head.adapter->physicalDeviceObject : nullptr;
}

// Registers an interface of `interfaceClass` for the head into `link`. Without a physical device
// object (an adapter that no bus reported) nothing is registered.
NTSTATUS RegisterForHead(const HeadContext& head, const kernel::Guid& interfaceClass, kernel::PoolString* link) {
  kernel::DeviceObject* pdo = PhysicalDeviceOf(head);
  if (pdo == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  char reference[8];
  HeadReferenceString(head.headIndex, reference);
  const NTSTATUS status = kernel::RegisterDeviceInterface(pdo, interfaceClass, reference, link);
  if (!NT_SUCCESS(status)) link->Free();
  return status;
}

}  // namespace

void HeadReferenceString(uint16_t headIndex, char (&text)[8]) {
  const unsigned number = headIndex % 100;
  text[0] = 'D';
  text[1] = 'I';
  text[2] = 'S';
  text[3] = 'P';
  text[4] = char('0' + number / 10);
  text[5] = char('0' + number % 10);
  text[6] = '\0';
  text[7] = '\0';
}

bool MonitorAttached(AdapterContext& adapter, const HeadContext& head) {
  uint8_t attached = 0;
  return NT_SUCCESS(MonitorStatus(adapter, head.headIndex, &attached)) && attached != 0;
}

void RegisterHeadInterface(HeadContext& head) {
  // A restart creates the head again; its interface stays registered (and enabled) from the first
  // start until removal, so the display side sees one arrival per adapter, not one per start.
  if (!head.interfaceLink.empty()) return;
  (void)RegisterForHead(head, kHeadInterfaceClass, &head.interfaceLink);
}

NTSTATUS EnableHeadInterface(HeadContext& head) {
  // The display side that comes with the interface finds the EDID cached and the modes marked.
  (void)RefreshEdid(head, nullptr, nullptr, head.headIndex, true);
  if (head.interfaceState != 0) return STATUS_SUCCESS;
  const NTSTATUS status = kernel::SetDeviceInterfaceState(head.interfaceLink.view(), true);
  if (NT_SUCCESS(status)) head.interfaceState = 1;
  return status;
}

NTSTATUS EnableHeadInterfaces(AdapterContext& adapter) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (HeadContext& head : adapter.heads) {
    if (head.present != 0) status = EnableHeadInterface(head);
  }
  return status;
}

NTSTATUS DisableHeadInterfaces(AdapterContext& adapter) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (HeadContext& head : adapter.heads) {
    if (head.interfaceLink.empty()) continue;
    if (head.interfaceState != 0) status = kernel::SetDeviceInterfaceState(head.interfaceLink.view(), false);
    // The state belongs to the link: a later registration starts disabled and must be enabled.
    head.interfaceState = 0;
    head.interfaceLink.Free();
  }
  return status;
}

NTSTATUS PublishSurface(HeadContext& head) {
  SurfaceRecord* surface = head.clientSurface;
  if (surface == nullptr || !surface->surfaceLink.empty()) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = BuildSurface(head);
  if (!NT_SUCCESS(status)) return status;
  status = RegisterForHead(head, kSurfaceInterfaceClass, &surface->surfaceLink);
  if (!NT_SUCCESS(status)) return status;
  // A link whose interface never came up would block every later publish of this head (the monitor
  // coming back), while the display side sees nothing: it is dropped, and the next publish retries.
  status = kernel::SetDeviceInterfaceState(surface->surfaceLink.view(), true);
  if (!NT_SUCCESS(status)) surface->surfaceLink.Free();
  return status;
}

void WithdrawSurface(HeadContext& head) {
  SurfaceRecord* surface = head.clientSurface;
  if (surface == nullptr || surface->surfaceLink.empty()) return;
  (void)kernel::SetDeviceInterfaceState(surface->surfaceLink.view(), false);
  surface->surfaceLink.Free();
}

void WithdrawSurfaces(AdapterContext& adapter) {
  for (HeadContext& head : adapter.heads) WithdrawSurface(head);
}

NTSTATUS PublishSurfaces(AdapterContext& adapter) {
  bool anyRecord = false;
  for (HeadContext& head : adapter.heads) {
    if (head.present == 0 || head.clientSurface == nullptr) continue;
    anyRecord = true;
    // Without a monitor the surface waits for the monitor thread to publish it on arrival.
    if (head.hotplugFlag != 0 && !MonitorAttached(adapter, head)) continue;
    (void)PublishSurface(head);
  }
  return anyRecord ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace driver
