// Tests of the driver's registry access: where each operation reads and writes, the width rules
// of reads, invalid requests, a missing service path, pool failures, the hardware key and the
// Enum key's instance-path check.
#include "driver/core/registry_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/device.h"
#include "kernel/machine.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"

namespace driver {
namespace {

// Service key the test driver is loaded with.
constexpr char kService[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";
// The settings subkey, where ReadParameter and WriteParameter act and under which the numbered
// device-value subkeys are created.
const std::string kSettings = std::string(kService) + "\\Parameters";

// Driver entry that keeps a copy of the service path and ignores the result of making it, so
// loading succeeds even if the copy fails. FreeServicePath is set as the unload routine to release
// the copy.
NTSTATUS EntryWithPath(kernel::DriverObject* driver, std::string_view registryPath) {
  (void)SetServicePath(driver, registryPath);
  driver->driverUnload = &FreeServicePath;
  return STATUS_SUCCESS;
}

// Driver entry that never records a service path.
NTSTATUS EntryWithoutPath(kernel::DriverObject*, std::string_view) { return STATUS_SUCCESS; }

// Returns the first value with this name under the key. Returns nullopt when the key cannot be
// enumerated or no value matches.
std::optional<kernel::RegistryValue> Value(const std::string& key, std::string_view name) {
  std::vector<kernel::RegistryValue> values;
  if (!NT_SUCCESS(kernel::EnumerateValues(key, &values))) return std::nullopt;
  for (const auto& value : values) {
    if (value.name == name) return value;
  }
  return std::nullopt;
}

// Writes raw bytes of the given type into a value, creating the key if needed. A failed ASSERT
// returns only from this helper.
void Store(const std::string& key, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  kernel::RegistryHandle handle{};
  ASSERT_EQ(kernel::CreateKey(key, &handle), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetValueKey(handle, name, type, data.data(), uint32_t(data.size())), STATUS_SUCCESS);
  ASSERT_EQ(kernel::CloseKey(handle), STATUS_SUCCESS);
}

class RegistryAccessTest : public ::testing::Test {
 protected:
  // Each test gets an existing settings key and a driver loaded with the service path.
  void SetUp() override {
    ASSERT_EQ(kernel::CreateKeyTree(kSettings), STATUS_SUCCESS);
    ASSERT_EQ(kernel::pnp::LoadDriver(&EntryWithPath, kService, &driver), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Unloads only a driver that was loaded, so a failed SetUp does not unload a null driver.
    if (driver) {
      EXPECT_EQ(kernel::pnp::UnloadDriver(driver), STATUS_SUCCESS);
    }
  }
  kernel::DriverObject* driver = nullptr;
};

// One read case: a value of the given type and bytes, read with a width into a 4-byte destination.
struct ReadCase {
  const char* name;
  uint32_t type;
  std::vector<uint8_t> stored;
  uint32_t width;
  NTSTATUS result;
  uint32_t destinationAfter;  // destination starts as 0xA5A5A5A5
};

class ReadRuleTest : public RegistryAccessTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRuleTest, WidthDecidesWhatIsCopied) {
  const ReadCase& c = GetParam();
  Store(kSettings, "Setting", c.type, c.stored);
  // The fill pattern makes any byte the read writes visible.
  uint32_t destination = 0xA5A5A5A5;
  EXPECT_EQ(ReadParameter(driver, "Setting", c.width, &destination), c.result);
  EXPECT_EQ(destination, c.destinationAfter);
}

// The cases show the rules. Exactly the width's byte count is copied (1,2,3,4 gives 0x04030201
// little-endian). Fewer bytes fill only the low bytes (0x7E gives 0xA5A5A57E). Up to width+4 bytes
// are accepted without copying: 5 for width 1, 8 for width 4. One byte more fails with
// STATUS_BUFFER_OVERFLOW.
INSTANTIATE_TEST_SUITE_P(
    Widths, ReadRuleTest,
    ::testing::Values(
        ReadCase{"FourOfFour", kernel::REG_DWORD, {1, 2, 3, 4}, 4, STATUS_SUCCESS, 0x04030201},
        ReadCase{"OneOfFourIsIgnored", kernel::REG_DWORD, {1, 2, 3, 4}, 1, STATUS_SUCCESS, 0xA5A5A5A5},
        ReadCase{"OneOfFiveIsIgnored", kernel::REG_BINARY, {1, 2, 3, 4, 5}, 1, STATUS_SUCCESS, 0xA5A5A5A5},
        ReadCase{"OneOfSixFails", kernel::REG_BINARY, {1, 2, 3, 4, 5, 6}, 1, STATUS_BUFFER_OVERFLOW, 0xA5A5A5A5},
        ReadCase{"FourOfOneFillsTheLowByte", kernel::REG_BINARY, {0x7E}, 4, STATUS_SUCCESS, 0xA5A5A57E},
        ReadCase{"FourOfEightIsIgnored", kernel::REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, 4, STATUS_SUCCESS, 0xA5A5A5A5},
        ReadCase{"FourOfNineFails", kernel::REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, STATUS_BUFFER_OVERFLOW,
                 0xA5A5A5A5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryAccessTest, MissingValuesAndKeysLeaveTheDestination) {
  uint32_t destination = 0x11223344;
  // A value absent from an existing key fails without writing.
  EXPECT_FALSE(NT_SUCCESS(ReadParameter(driver, "Absent", 4, &destination)));
  EXPECT_EQ(destination, 0x11223344u);
  kernel::DriverObject* other = nullptr;
  // The second driver's service path names a key that does not exist, so its read fails on the key
  // itself.
  ASSERT_EQ(kernel::pnp::LoadDriver(&EntryWithPath, std::string(kService) + "Other", &other), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(ReadParameter(other, "Absent", 4, &destination)));
  EXPECT_EQ(destination, 0x11223344u);
  EXPECT_EQ(kernel::pnp::UnloadDriver(other), STATUS_SUCCESS);
}

TEST_F(RegistryAccessTest, InvalidRequestsNeverTouchTheRegistry) {
  // Empty names, null buffers and zero widths are each refused with STATUS_INVALID_PARAMETER.
  // Afterwards the settings key must still have no subkeys and no values, showing that nothing was
  // created on the way.
  uint32_t value = 1;
  EXPECT_EQ(ReadParameter(driver, "", 4, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ReadParameter(driver, "Name", 4, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ReadParameter(driver, "Name", 0, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteParameter(driver, "", 4, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteParameter(driver, "Name", 4, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteDeviceValue(driver, 3, "Name", 0, &value), STATUS_INVALID_PARAMETER);
  std::vector<std::string> subkeys;
  ASSERT_EQ(kernel::EnumerateSubkeys(kSettings, &subkeys), STATUS_SUCCESS);
  EXPECT_TRUE(subkeys.empty());
  std::vector<kernel::RegistryValue> values;
  ASSERT_EQ(kernel::EnumerateValues(kSettings, &values), STATUS_SUCCESS);
  EXPECT_TRUE(values.empty());
}

TEST_F(RegistryAccessTest, WritesStoreExactBytesWhereTheSlotSays) {
  const uint8_t bytes[] = {9, 8, 7, 6, 5};
  // A 5-byte write is stored as REG_BINARY with exactly those bytes.
  ASSERT_EQ(WriteParameter(driver, "Dummy", 5, bytes), STATUS_SUCCESS);
  auto dummy = Value(kSettings, "Dummy");
  ASSERT_TRUE(dummy);
  EXPECT_EQ(dummy->type, kernel::REG_BINARY);
  EXPECT_EQ(dummy->data, std::vector<uint8_t>(bytes, bytes + 5));

  // The slot number becomes a subkey named in four upper-case hex digits: 3 becomes "0003", 255
  // becomes "00FF" and 0x1A2B becomes "1A2B".
  ASSERT_EQ(WriteDeviceValue(driver, 3, "ErrorCode", 4, bytes), STATUS_SUCCESS);
  // The typed variant keeps the type it is given instead of REG_BINARY.
  ASSERT_EQ(WriteDeviceValueTyped(driver, 255, "Rotation", kernel::REG_DWORD, 4, bytes), STATUS_SUCCESS);
  ASSERT_EQ(WriteDeviceValue(driver, 0x1A2B, "Wide", 1, bytes), STATUS_SUCCESS);
  auto error = Value(kSettings + "\\0003", "ErrorCode");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, kernel::REG_BINARY);
  EXPECT_EQ(error->data, std::vector<uint8_t>(bytes, bytes + 4));
  auto rotation = Value(kSettings + "\\00FF", "Rotation");
  ASSERT_TRUE(rotation);
  EXPECT_EQ(rotation->type, kernel::REG_DWORD);
  EXPECT_TRUE(Value(kSettings + "\\1A2B", "Wide"));
  // The value read back through the settings key is what was written.
  uint32_t read = 0;
  ASSERT_EQ(ReadParameter(driver, "Dummy", 4, &read), STATUS_SUCCESS);  // 5 bytes: ignored
  EXPECT_EQ(read, 0u);
}

TEST_F(RegistryAccessTest, WithoutServicePathEverythingFailsAsUnsuccessful) {
  kernel::DriverObject* bare = nullptr;
  // Loaded through the entry that records no path, so every access has no key to open.
  ASSERT_EQ(kernel::pnp::LoadDriver(&EntryWithoutPath, kService, &bare), STATUS_SUCCESS);
  Store(kSettings, "NumCursor", kernel::REG_BINARY, {4});
  uint8_t setting = 10;
  EXPECT_EQ(ReadParameter(bare, "NumCursor", 1, &setting), STATUS_UNSUCCESSFUL);
  // The failed read leaves the destination at its old value.
  EXPECT_EQ(setting, 10);
  EXPECT_EQ(WriteParameter(bare, "Dummy", 1, &setting), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(WriteDeviceValue(bare, 1, "ErrorCode", 1, &setting), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kernel::pnp::UnloadDriver(bare), STATUS_SUCCESS);

  // A copy that could not be made at load behaves the same; loading itself still succeeds.
  kernel::verifier::FailAllocationsWithTag(kTagServicePath);
  kernel::DriverObject* starved = nullptr;
  ASSERT_EQ(kernel::pnp::LoadDriver(&EntryWithPath, kService, &starved), STATUS_SUCCESS);
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(ReadParameter(starved, "NumCursor", 1, &setting), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(setting, 10);
  EXPECT_EQ(kernel::pnp::UnloadDriver(starved), STATUS_SUCCESS);
}

TEST_F(RegistryAccessTest, PoolFailureForKeyPathOrValueBuffer) {
  Store(kSettings, "NumCursor", kernel::REG_BINARY, {4});
  uint8_t setting = 10;
  // Failing every registry-buffer allocation makes a read and a device write report
  // STATUS_INSUFFICIENT_RESOURCES, leaving the destination untouched and no ErrorCode value
  // stored.
  kernel::verifier::FailAllocationsWithTag(kTagRegistryBuffer);
  EXPECT_EQ(ReadParameter(driver, "NumCursor", 1, &setting), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(WriteDeviceValue(driver, 1, "ErrorCode", 1, &setting), STATUS_INSUFFICIENT_RESOURCES);
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(setting, 10);
  EXPECT_FALSE(Value(kSettings + "\\0001", "ErrorCode"));
  // The value buffer is the second "regy" block of a read.
  const uint64_t before = kernel::verifier::AllocationCount();
  EXPECT_EQ(ReadParameter(driver, "NumCursor", 1, &setting), STATUS_SUCCESS);
  EXPECT_EQ(setting, 4);
  const uint64_t perRead = kernel::verifier::AllocationCount() - before;
  ASSERT_GE(perRead, 2u);
  setting = 10;
  kernel::verifier::FailNthAllocation(perRead);
  EXPECT_EQ(ReadParameter(driver, "NumCursor", 1, &setting), STATUS_INSUFFICIENT_RESOURCES);
  kernel::verifier::ClearAllocationFaults();
  EXPECT_EQ(setting, 10);
}

TEST_F(RegistryAccessTest, HardwareKeyOfThePhysicalDevice) {
  kernel::DeviceObject* pdo = nullptr;
  // A PDO whose hardware key is the "Device Parameters" subkey of its Enum instance key.
  ASSERT_EQ(kernel::pnp::CreatePhysicalDeviceObject({}, &pdo), STATUS_SUCCESS);
  const std::string device = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1&PID_2\\1";
  const std::string hardware = device + "\\Device Parameters";
  ASSERT_EQ(kernel::RegisterDeviceKeys(pdo, hardware, device), STATUS_SUCCESS);
  AdapterContext adapter;
  adapter.physicalDeviceObject = pdo;

  uint32_t width = 1280;
  // 1280 is 0x500, stored as the REG_DWORD bytes 00 05 00 00.
  EXPECT_EQ(AccessHardwareKey(adapter, true, "FBRHRes", 4, &width), STATUS_SUCCESS);
  auto stored = Value(hardware, "FBRHRes");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, kernel::REG_DWORD);
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{0x00, 0x05, 0, 0}));
  uint32_t read = 1024;
  EXPECT_EQ(AccessHardwareKey(adapter, false, "FBRHRes", 4, &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 1280u);
  read = 768;
  // A missing value fails and leaves the read buffer as it was.
  EXPECT_FALSE(NT_SUCCESS(AccessHardwareKey(adapter, false, "FBRVRes", 4, &read)));
  EXPECT_EQ(read, 768u);
  uint8_t narrow = 1;
  // A width other than 4 is refused before anything is written.
  EXPECT_EQ(AccessHardwareKey(adapter, true, "FBRRotation", 1, &narrow), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(Value(hardware, "FBRRotation"));

  // Removes the key registration before deleting the PDO.
  kernel::UnregisterDeviceKeys(pdo);
  kernel::DeleteDevice(pdo);
}

TEST_F(RegistryAccessTest, EnumValuesOnlyUnderAWellFormedInstancePath) {
  // Only the key of the device ID exists. The instance subkey is created by the write.
  const std::string root = std::string(kEnumRoot) + "\\USB\\VID_17E9&PID_4301";
  ASSERT_EQ(kernel::CreateKeyTree(root), STATUS_SUCCESS);
  // A well-formed instance path has three non-empty components. The value is stored as REG_SZ in
  // UTF-16.
  EXPECT_EQ(WriteEnumValue("USB\\VID_17E9&PID_4301\\5&1", "FriendlyName", "Nivra Display"), STATUS_SUCCESS);
  auto name = Value(root + "\\5&1", "FriendlyName");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->type, kernel::REG_SZ);
  EXPECT_EQ(name->data, kernel::Utf16FromNarrow("Nivra Display"));

  // The refused paths: two components, four components, a relative ".." path, an empty middle
  // component, an empty last component, a control character and an empty string.
  for (const char* bad : {"USB\\VID_17E9&PID_4301", "USB\\VID_17E9&PID_4301\\5&1\\Extra", "..\\Services\\x",
                          "USB\\\\5&1", "USB\\VID_17E9&PID_4301\\", "USB\\VID\x01\\5&1", ""}) {
    EXPECT_EQ(WriteEnumValue(bad, "FriendlyName", "x"), STATUS_INVALID_PARAMETER) << bad;
  }
  std::vector<std::string> subkeys;
  ASSERT_EQ(kernel::EnumerateSubkeys(root, &subkeys), STATUS_SUCCESS);
  // Only the valid write's instance key exists afterwards, so none of the refused paths created a
  // key.
  EXPECT_EQ(subkeys, std::vector<std::string>{"5&1"});
}

}  // namespace
}  // namespace driver
