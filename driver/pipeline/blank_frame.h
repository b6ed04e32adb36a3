// The blank frame sender: a whole black frame of the output's mode size, built in the head's
// output buffers and handed to the send thread through the head's job slot like any output.
#pragma once
#include <cstdint>

#include "driver/adapter.h"

namespace driver {

// Publishes a black frame `repeat` times (3 when the update thread starts, 1 otherwise): the
// same job is handed to the send thread again each time it reports the previous hand-over done,
// then the caller pauses 100 ms so the device can show it.
//
// STATUS_SUCCESS when the frame was published, and also when stopEvent ended a wait (nothing
// more is published then); STATUS_SUCCESS without publishing when the transfer buffer has no
// room for the frame or the transfer mode has no blank frame; STATUS_UNSUCCESSFUL when the JPEG
// could not be written or the head has no output buffers large enough for its mode.
// Runs on the head's update thread at passive level.
NTSTATUS SendBlankFrame(HeadContext& head, uint32_t repeat);

}  // namespace driver
