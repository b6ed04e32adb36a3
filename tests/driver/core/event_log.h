// A display object of each kind on each head that records the codes the driver calls it with,
// and small probes of the adapter's threads: what the Plug and Play and power tests look at.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/adapter.h"
#include "driver/client/display_objects.h"
#include "driver/link/status_reader.h"

namespace driver::test {

// A display object of each kind on each head that records the codes it is called with.
class EventLog {
 public:
  void Attach(AdapterContext& adapter) {
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < 2; ++k) {
        Object& object = objects_[h][k];
        object.log = this;
        object.name = std::string(k == 0 ? "ext" : "mir") + std::to_string(h);
        driver::PublishDisplayObject(k == 0 ? adapter.heads[h].extPair : adapter.heads[h].mirPair, &object, &Callback);
      }
    }
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  struct Object {
    EventLog* log = nullptr;
    std::string name;
  };
  static uint8_t Callback(void* object, uint32_t code, void*) {
    auto* o = static_cast<Object*>(object);
    std::lock_guard<std::mutex> lock(o->log->mutex_);
    o->log->entries_.push_back(o->name + ":" + std::to_string(code));
    return 1;
  }
  Object objects_[2][2];
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

inline std::vector<std::string> EveryObjectGot(uint32_t code) {
  std::vector<std::string> expected;
  for (const char* name : {"ext0", "mir0", "ext1", "mir1"}) expected.push_back(std::string(name) + ":" + std::to_string(code));
  return expected;
}

inline bool StatusReaderRuns(AdapterContext& adapter) {
  return adapter.statusReader != nullptr && static_cast<bool>(adapter.statusReader->thread);
}

}  // namespace driver::test
