// Interrupt request levels, tracked per thread. Taking a spin lock raises the thread to dispatch
// level; bus drivers run completion routines there; everything else runs at passive level. The
// verifier refuses blocking work above passive level.
#pragma once
#include <cstdint>

namespace kernel {

enum class Irql : uint8_t { Passive = 0, Apc = 1, Dispatch = 2 };

Irql CurrentIrql();

// Raise to `level` (never lower) and return the level to restore. The verifier stops the process
// when a raise would lower.
Irql RaiseIrql(Irql level);
void LowerIrql(Irql previous);

// Runs a scope at dispatch level, as a host controller runs completion routines.
class DispatchLevelScope {
 public:
  DispatchLevelScope() : previous_(RaiseIrql(Irql::Dispatch)) {}
  ~DispatchLevelScope() { LowerIrql(previous_); }
  DispatchLevelScope(const DispatchLevelScope&) = delete;
  DispatchLevelScope& operator=(const DispatchLevelScope&) = delete;

 private:
  Irql previous_;
};

}  // namespace kernel
