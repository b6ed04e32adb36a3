// Faults a test aims at requests, the answers a pulled or unpowered device gives, and the requests
// the device refuses as malformed or unsupported, each counted by reason.
#include "device/adapter.h"

namespace device {

// Returns "?" for kCount and for any value outside the enumeration.
const char* RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::UnknownRequest: return "unknown request";
    case Refusal::WrongDirection: return "wrong direction";
    case Refusal::BadLength: return "bad length";
    case Refusal::BadValue: return "bad value or index";
    case Refusal::BadOutput: return "no such output";
    case Refusal::NoMonitor: return "no monitor";
    case Refusal::OffsetOutOfRange: return "offset out of range";
    case Refusal::BadSlot: return "no such cursor slot";
    case Refusal::SlotOverflow: return "cursor upload past the slot";
    case Refusal::UnsupportedOnKind: return "not supported by this kind of device";
    case Refusal::NoEndpoint: return "no such endpoint";
    case Refusal::BadCommandHeader: return "malformed command header";
    case Refusal::CommandOutOfRange: return "command outside device memory";
    case Refusal::BadCursorPacket: return "malformed cursor packet";
    case Refusal::kCount: break;
  }
  return "?";
}

// Matches only control transfers whose request number equals request.
FaultRule FaultRule::OnRequest(uint8_t request, FaultKind kind) {
  FaultRule rule;
  rule.onControlRequest = true;
  rule.request = request;
  rule.kind = kind;
  return rule;
}

// Leaves onControlRequest false. TakeFault then matches endpoint 0 against every control transfer
// and any other endpoint against non-control transfers on it.
FaultRule FaultRule::OnEndpoint(uint8_t endpoint, FaultKind kind) {
  FaultRule rule;
  rule.endpoint = endpoint;
  rule.kind = kind;
  return rule;
}

// Checks run in order: unplug, then power, then faults. Short and no fault fall through to an
// empty result and are left to the caller.
std::optional<TransferResult> VirtualAdapter::FailedBeforeHandling(const Strike& fault) {
  if (gone_) {
    ++counters_.requestsAfterUnplug;
    return TransferResult{TransferStatus::DeviceGone, 0};
  }
  if (power_ == DevicePower::D3) {
    // Still on the bus but without power: no handshake comes back, as on a wire error.
    ++counters_.requestsWhilePoweredDown;
    return TransferResult{TransferStatus::Error, 0};
  }
  if (fault.Is(FaultKind::Stall)) return TransferResult{TransferStatus::Stall, 0};
  if (fault.Is(FaultKind::Error)) return TransferResult{TransferStatus::Error, 0};
  if (fault.Is(FaultKind::NeverCompletes)) return TransferResult{TransferStatus::NeverCompletes, 0};
  return std::nullopt;
}

VirtualAdapter::Strike VirtualAdapter::TakeFault(bool control, uint8_t request,
                                                 uint8_t endpoint) {
  // Rules are tried in insertion order and the first one that strikes ends the search, so later
  // rules are not looked at.
  for (Fault& fault : faults_) {
    const FaultRule& rule = fault.rule;
    bool match = false;
    if (rule.onControlRequest) {
      match = control && rule.request == request;
    } else {
      match = control ? rule.endpoint == 0 : rule.endpoint == endpoint;
    }
    if (!match) continue;
    // seen counts every match, including skipped ones. With skip 2 and times 1, the first and
    // second matches pass and only the third strikes.
    if (fault.seen++ < rule.skip) continue;
    // times 0 means the rule strikes on every match after the skipped ones.
    if (rule.times != 0 && fault.struck >= rule.times) continue;
    ++fault.struck;
    ++counters_.faultsInjected;
    return {true, rule.kind, rule.shortLength};
  }
  return {};
}

TransferResult VirtualAdapter::Refuse(Refusal refusal) {
  // Every refusal answers as a stall and is counted both by reason and in total.
  ++refusals_[static_cast<size_t>(refusal)];
  ++counters_.refusals;
  return {TransferStatus::Stall, 0};
}

int VirtualAdapter::AddFault(const FaultRule& rule) {
  MutexGuard guard(mutex_);
  // Ids come from a counter that only increases. RemoveFault with an unknown id removes nothing.
  const int id = nextFaultId_++;
  faults_.push_back({id, rule});
  return id;
}

void VirtualAdapter::RemoveFault(int id) {
  MutexGuard guard(mutex_);
  std::erase_if(faults_, [id](const Fault& f) { return f.id == id; });
}

void VirtualAdapter::ClearFaults() {
  MutexGuard guard(mutex_);
  faults_.clear();
}

uint64_t VirtualAdapter::Refusals(Refusal refusal) const {
  MutexGuard guard(mutex_);
  return refusals_.at(static_cast<size_t>(refusal));
}

}  // namespace device
