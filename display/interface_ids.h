// The identifiers by which the display side finds the adapter: its per-head interface classes and
// the event identifier of the records the adapter reports against its device. Fixed constants of
// this system; the display side keeps its own copy of them.
#pragma once
#include <cstdint>

#include "kernel/interface.h"

namespace display {

// {8D5A6C11-3E2F-4B7A-9C41-27D05E881A63}: one interface per head, present while the adapter runs.
inline constexpr kernel::Guid kHeadInterfaceClass{
    0x8D5A6C11, 0x3E2F, 0x4B7A, {0x9C, 0x41, 0x27, 0xD0, 0x5E, 0x88, 0x1A, 0x63}};

// {40B17E00-6A3D-4C92-B50E-712C9F34D608}: the association interfaces, one class per display ID.
inline constexpr kernel::Guid kAssociationInterfaceBase{
    0x40B17E00, 0x6A3D, 0x4C92, {0xB5, 0x0E, 0x71, 0x2C, 0x9F, 0x34, 0xD6, 0x08}};

// {C2E94B57-15A8-4D3E-A76F-08B352CE914D}: a head's shared surface, while its monitor is there.
inline constexpr kernel::Guid kSurfaceInterfaceClass{
    0xC2E94B57, 0x15A8, 0x4D3E, {0xA7, 0x6F, 0x08, 0xB3, 0x52, 0xCE, 0x91, 0x4D}};

// {5A3C2E71-9B0D-4F61-8E2A-6C1D7B40E913}: the identifier of the adapter's device event records.
inline constexpr kernel::Guid kDeviceEventGuid{
    0x5A3C2E71, 0x9B0D, 0x4F61, {0x8E, 0x2A, 0x6C, 0x1D, 0x7B, 0x40, 0xE9, 0x13}};

// The association interface class of a display ID: the base with the ID added to its first field;
// a carry out of that field is dropped, the other fields never change.
constexpr kernel::Guid AssociationInterfaceClass(int32_t displayId) {
  kernel::Guid guid = kAssociationInterfaceBase;
  guid.data1 = static_cast<uint32_t>(guid.data1 + static_cast<uint32_t>(displayId));
  return guid;
}

// The reference string every interface of head n carries, so that each opens as the display
// channel of that head: "DISP" and the head number in two digits.
inline constexpr char kHeadReferencePrefix[] = "DISP";

}  // namespace display
