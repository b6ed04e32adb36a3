// Helpers of kernel_test.h.
#include "tests/support/kernel_test.h"

#include <memory>
#include <thread>

#include "kernel/status.h"

namespace kernel::test {

namespace {
void RunBody(void* context) {
  // Owned here, so that TerminateSystemThread inside the body still frees it while unwinding.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
  (*body)();
}
}  // namespace

// Once the thread is created, RunBody owns the heap copy of the body; if creation fails, the copy
// is deleted here and the default ThreadRef is returned.
ThreadRef StartThread(std::function<void()> body, DeviceObject* owner) {
  auto* context = new std::function<void()>(std::move(body));
  ThreadRef thread;
  if (!NT_SUCCESS(CreateSystemThread(owner, RunBody, context, &thread))) delete context;
  return thread;
}

void WaitForThread(const ThreadRef& thread) {
  // An empty reference from a failed start is skipped instead of waited on.
  if (thread) (void)WaitForSingleObject(*thread.get(), kInfinite);
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns true even with
  // a zero limit; otherwise it polls every millisecond.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kernel::test
