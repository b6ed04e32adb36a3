// IRP_MJ_DEVICE_CONTROL: the dispatcher of the display side's control requests. What each code
// needs and answers is one table (driver/client/control_table.h).
#pragma once
#include "kernel/irp.h"
#include "kernel/status.h"

namespace driver {

// Always completes the request itself and returns its status. Passive level.
NTSTATUS DispatchDeviceControl(kernel::DeviceObject* device, kernel::Irp* irp);

}  // namespace driver
