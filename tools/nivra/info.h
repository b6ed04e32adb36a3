// nivra info: what a user utility shows about each adapter and head, read through control
// requests only (and each head's mode list, which the list requests give in driver model 2 only),
// as a table or as JSON.
#pragma once
#include "tools/nivra/session.h"

namespace nivra {

struct InfoOptions {
  SessionOptions session;
  bool json = false;
};

// Brings up a virtual adapter in the session's driver model, lets each running output carry one
// frame with frame counting on, then asks every head found through its interface. Returns the
// process's exit code.
int Info(const InfoOptions& options);

}  // namespace nivra
