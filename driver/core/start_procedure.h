// What START runs once the bus driver has started the device and its USB configuration is
// selected: the steps of start-up that exist so far, in start-up's order, with the settings'
// default values (the registry is not read yet). The start-up feature replaces it with one start
// procedure per kind of device.
#pragma once
#include "driver/adapter.h"
#include "kernel/status.h"

namespace driver {

// Heads created, the device asked what it is, outputs and monitors found, memory laid out, head
// interfaces enabled, the status reader and send thread running. The status completes START; a
// failure leaves what ran in place for the stop or removal that follows. Passive level, Plug and
// Play thread, state started.
NTSTATUS StartWithDefaultSettings(AdapterContext& adapter);

}  // namespace driver
