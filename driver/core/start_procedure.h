// What START runs once the bus driver has started the device and its USB configuration is
// selected: one start procedure per kind of device, chosen by its bulk endpoints and firmware
// image version, each taking the adapter to the point where frames can flow.
#pragma once
#include "driver/adapter.h"
#include "kernel/status.h"

namespace driver {

// Chooses and runs the start procedure: the second kind when the device has its second bulk OUT
// endpoint, else by the firmware image version ("ImageVer" published whatever the read gave): 256
// or above the information-block start, below it (or unreadable) the classic start. The status
// completes START; a failure leaves what ran in place for the stop or removal that follows.
// Passive level, Plug and Play thread, state started.
NTSTATUS StartAdapter(AdapterContext& adapter);

// Classic firmware: published values reset, defaults, settings; the memory map (a failed size
// read or less than 20 MiB fails the start); heads with the settings' cursor slots and quality;
// the device's name and 3 seconds' settling; the outputs "VideoSource" names (output 1 alone in
// driver model 2); interfaces; threads.
NTSTATUS StartClassicDevice(AdapterContext& adapter);
// Information-block firmware: published values reset, defaults, heads; the device's name and 3
// seconds' settling; versions and the block; the settings over what the block set; then the
// memory map in the transfer format the settings chose; outputs, audio route, interfaces, threads
// and the start command.
NTSTATUS StartInfoBlockDevice(AdapterContext& adapter);
// A device with the second bulk OUT endpoint: fixed values and memory, output 0 only, its EDID
// and modes from the layer beneath (whose requests are cancelled after 5 seconds without an
// answer; their outcome does not decide the start); the send thread and output 0's interface.
// The settings key is not read, and no status reader, monitor thread or audio route worker runs.
NTSTATUS StartSecondKindDevice(AdapterContext& adapter);

}  // namespace driver
