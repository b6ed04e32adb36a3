// Publishing the adapter's name under its Enum key: the instance path taken back out of a head
// interface's link, and the policy that says which of the two names to write.
#include "driver/core/device_name.h"

#include <algorithm>

#include "driver/core/registry_access.h"

namespace driver {
namespace {

constexpr std::string_view kLinkPrefix = "\\??\\";

}  // namespace

bool InstancePathOfLink(std::string_view link, char (&path)[256], size_t* length) {
  // The link is taken as far as a 256-character buffer holds it; the instance lies at its start.
  link = link.substr(0, sizeof path - 1);
  if (link.size() < kLinkPrefix.size() || !link.starts_with(kLinkPrefix)) return false;
  const std::string_view rest = link.substr(kLinkPrefix.size());
  size_t at = 0;
  // The first two '#' separate the three names and the third ends them.
  for (int separator = 0; separator < 3; ++separator) {
    const size_t hash = rest.find('#', at);
    if (hash == std::string_view::npos) return false;
    at = hash + 1;
  }
  const std::string_view instance = rest.substr(0, at - 1);
  std::copy(instance.begin(), instance.end(), path);
  std::replace(path, path + instance.size(), '#', '\\');
  path[instance.size()] = '\0';
  *length = instance.size();
  return true;
}

uint8_t ReadDeviceNamePolicy(AdapterContext& adapter) {
  uint8_t policy = kDefaultDeviceNamePolicy;
  (void)ReadParameter(adapter.driverObject, kDeviceNamePolicyValue, sizeof policy, &policy);
  return policy;
}

void PublishDeviceName(AdapterContext& adapter, uint8_t policy) {
  if (policy == 0) return;
  const std::string_view product = adapter.usbConfiguration.productString.view();
  if (product.empty()) return;
  char path[256];
  size_t length = 0;
  if (!InstancePathOfLink(adapter.heads[0].interfaceLink.view(), path, &length)) return;
  const std::string_view instance(path, length);
  // WriteEnumValue refuses an instance path that is not three plain names, so a link that names
  // something else cannot write outside the instance's own key.
  if ((policy & kPublishFriendlyName) != 0 && !NT_SUCCESS(WriteEnumValue(instance, "FriendlyName", product))) return;
  if ((policy & kPublishDeviceDesc) != 0) (void)WriteEnumValue(instance, "DeviceDesc", product);
}

}  // namespace driver
