// Tests of the machine's registry: names, create-or-open, partial value queries, value types,
// device keys, the saved text form and the report of handles left open.
#include "kernel/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/irql.h"
#include "kernel/machine.h"

namespace kernel {
namespace {

// SetUp builds every key down to this service path before each test, so tests only need to create
// or open keys beneath it.
const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nivra6USB";
const std::string kParameters = kService + "\\Parameters";

// Opens a key for one test and closes it at the end.
class ScopedKey {
 public:
  // CreateKey either opens the key or makes it; the status is kept so that the destructor closes
  // only a handle that was really opened. When asked, created reports which of the two happened.
  explicit ScopedKey(const std::string& path, bool* created = nullptr) {
    status_ = CreateKey(path, &handle_, created);
  }
  // A handle whose create failed stays Invalid and is skipped here. A failed close of a good
  // handle shows up as a test failure instead of being lost.
  ~ScopedKey() {
    if (NT_SUCCESS(status_)) {
      EXPECT_EQ(CloseKey(handle_), STATUS_SUCCESS);
    }
  }
  RegistryHandle get() const { return handle_; }
  NTSTATUS status() const { return status_; }

 private:
  RegistryHandle handle_ = RegistryHandle::Invalid;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

// One partial query's outcome. resultLength starts at 0xFFFFFFFF, so a query that never writes it
// cannot pass a check for a real length.
struct Queried {
  NTSTATUS status;
  uint32_t resultLength;
  std::vector<uint8_t> buffer;
};

// The buffer is 8 bytes longer than the length passed and is filled with 0xCC, so any byte written
// past the given length, or outside the part the call should fill, stays visible. The tests read
// the answer as a 4-byte TitleIndex at 0, the type at 4, the data length at 8 and the data from
// 12. A 4-byte value therefore needs 16 bytes.
Queried Query(RegistryHandle key, const std::string& name, uint32_t length) {
  Queried q{STATUS_UNSUCCESSFUL, 0xFFFFFFFF, std::vector<uint8_t>(length + 8, 0xCC)};
  q.status = QueryValueKey(key, name, KeyValueInformationClass::KeyValuePartialInformation, q.buffer.data(),
                           length, &q.resultLength);
  return q;
}

// Reads four bytes at the given offset as a little-endian number: bytes 44 33 22 11 give
// 0x11223344. The caller must keep at + 3 inside the vector.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Including the running test's name keeps each test's files apart. The function must be called
// from inside a test, where current_test_info is set.
std::string TempFile(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "nivra_registry_" + info->name() + "_" + stem + ".txt";
}

// Binary mode lets CR, LF and NUL bytes in the text reach the file unchanged, and trunc drops what
// an earlier case wrote.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateKeyTree(kService), STATUS_SUCCESS); }
};

// Both writes use one value slot: the stored name keeps the first spelling, and only the data
// changes to 2.
TEST_F(RegistryTest, KeyAndValueNamesMatchWhateverTheCase) {
  {
    ScopedKey key(kParameters);
    ASSERT_EQ(key.status(), STATUS_SUCCESS);
    uint32_t one = 1, two = 2;
    ASSERT_EQ(SetValueKey(key.get(), "MaxPartialUpdate", REG_BINARY, &one, 4), STATUS_SUCCESS);
    // A write under another case replaces the value instead of adding a second one.
    ASSERT_EQ(SetValueKey(key.get(), "MAXPARTIALUPDATE", REG_BINARY, &two, 4), STATUS_SUCCESS);
  }
  RegistryHandle upper;
  // The whole path in upper case still finds the key that was created in mixed case.
  ASSERT_EQ(OpenKey("\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\NIVRA6USB\\PARAMETERS", &upper),
            STATUS_SUCCESS);
  // 16 bytes is the 12-byte header plus the 4-byte value, so the data sits at offset 12.
  Queried q = Query(upper, "maxpartialupdate", 16);
  EXPECT_EQ(q.status, STATUS_SUCCESS);
  EXPECT_EQ(Le32(q.buffer, 12), 2u);
  EXPECT_EQ(CloseKey(upper), STATUS_SUCCESS);

  std::vector<RegistryValue> values;
  // Enumeration works by path and needs no open handle.
  ASSERT_EQ(EnumerateValues(kParameters, &values), STATUS_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "MaxPartialUpdate");
  std::vector<std::string> subkeys;
  // Only Parameters is listed, so the upper-case open made no second key.
  ASSERT_EQ(EnumerateSubkeys(kService, &subkeys), STATUS_SUCCESS);
  EXPECT_EQ(subkeys, std::vector<std::string>{"Parameters"});
}

TEST_F(RegistryTest, CreateKeyOpensAnExistingKeyAndSaysWhetherItMadeIt) {
  bool created = false;
  {
    ScopedKey first(kParameters, &created);
    ASSERT_EQ(first.status(), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    uint32_t value = 7;
    ASSERT_EQ(SetValueKey(first.get(), "FBRHRes", REG_DWORD, &value, 4), STATUS_SUCCESS);
  }
  // The second create of the same path reports created as false. It sees the value written through
  // the first handle after that handle was closed.
  ScopedKey second(kParameters, &created);
  ASSERT_EQ(second.status(), STATUS_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(Le32(Query(second.get(), "FBRHRes", 16).buffer, 12), 7u);

  // Only the last component is made: a per-device key under a missing parent is not.
  RegistryHandle handle;
  EXPECT_EQ(CreateKey(kService + "\\Missing\\0003", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  // OpenKey never creates, so a missing key is reported the same way here as a missing parent is
  // by CreateKey.
  EXPECT_EQ(OpenKey(kService + "\\Absent", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, MalformedPathsAreRefused) {
  const std::string longName(256, 'k');
  // Each path must be refused by both calls: an empty path, a relative one, the bare separator, an
  // empty component, a trailing separator, a root other than \Registry, a 256-character component
  // and a component holding a newline.
  for (const std::string& path : {std::string(""), std::string("Registry\\Machine"), std::string("\\"),
                                  std::string("\\Registry\\\\Machine"), std::string("\\Registry\\Machine\\"),
                                  std::string("\\Machine\\System"), "\\Registry\\" + longName,
                                  std::string("\\Registry\\bad\nname")}) {
    SCOPED_TRACE(path);
    RegistryHandle handle;
    EXPECT_EQ(CreateKey(path, &handle), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenKey(path, &handle), STATUS_OBJECT_NAME_INVALID);
  }
}

TEST_F(RegistryTest, PartialQueryReportsTheLengthItNeedsAndTruncatesOnlyTheData) {
  ScopedKey key(kParameters);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(SetValueKey(key.get(), "EDIDHeader", REG_BINARY, data, 6), STATUS_SUCCESS);

  struct Case {
    uint32_t length;
    NTSTATUS status;
    uint32_t dataBytesWritten;  // how many data bytes land in the buffer
    bool headerWritten;
  };
  // The value is 6 bytes, so a full answer takes 12 + 6 = 18 bytes. Below 12 nothing is written
  // and the status is BUFFER_TOO_SMALL. From 12 to 17 the header goes in, with length − 12 data
  // bytes (15 gives 3), and the status is BUFFER_OVERFLOW. From 18 up the call succeeds.
  const Case cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, 0, false},   {11, STATUS_BUFFER_TOO_SMALL, 0, false},
      {12, STATUS_BUFFER_OVERFLOW, 0, true},    {15, STATUS_BUFFER_OVERFLOW, 3, true},
      {17, STATUS_BUFFER_OVERFLOW, 5, true},    {18, STATUS_SUCCESS, 6, true},
      {22, STATUS_SUCCESS, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Queried q = Query(key.get(), "EDIDHeader", c.length);
    EXPECT_EQ(q.status, c.status);
    // Every case reports the full 18 bytes needed, whatever length was given.
    EXPECT_EQ(q.resultLength, 18u);
    if (c.headerWritten) {
      EXPECT_EQ(Le32(q.buffer, 0), 0u);  // TitleIndex
      EXPECT_EQ(Le32(q.buffer, 4), REG_BINARY);
      // The header always states the whole data length, even when the data itself was cut short.
      EXPECT_EQ(Le32(q.buffer, 8), 6u);  // the whole length, even when truncated
    }
    // When no header was written, no byte from 0 on may change. Otherwise every byte after the
    // copied data must still hold 0xCC, including the 8 guard bytes past the given length.
    const size_t firstUntouched = c.headerWritten ? 12 + c.dataBytesWritten : 0;
    for (size_t i = 12; i < 12 + c.dataBytesWritten; ++i) EXPECT_EQ(q.buffer[i], data[i - 12]) << i;
    for (size_t i = firstUntouched; i < q.buffer.size(); ++i) EXPECT_EQ(q.buffer[i], 0xCC) << "byte " << i;
  }

  // 32 bytes is more than enough, so the status can only come from the missing name.
  Queried missing = Query(key.get(), "NoSuchValue", 32);
  EXPECT_EQ(missing.status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes) {
  ScopedKey key(kParameters);
  const uint32_t dword = 0x11223344;
  ASSERT_EQ(SetValueKey(key.get(), "FBRRotation", REG_DWORD, &dword, 4), STATUS_SUCCESS);
  // A zero length with null data is accepted as an empty value. Null data with a nonzero length is
  // refused further down.
  ASSERT_EQ(SetValueKey(key.get(), "Empty", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(SetStringValue(key.get(), "FriendlyName", "Nivra \xC3\xA9"), STATUS_SUCCESS);

  Queried d = Query(key.get(), "FBRRotation", 16);
  EXPECT_EQ(Le32(d.buffer, 4), REG_DWORD);
  // The DWORD is stored as its little-endian bytes, exactly as passed.
  EXPECT_EQ(std::vector<uint8_t>(d.buffer.begin() + 12, d.buffer.begin() + 16),
            (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));

  // Exactly 12 bytes fits the empty value's header, so the query succeeds with a data length of 0.
  Queried e = Query(key.get(), "Empty", 12);
  EXPECT_EQ(e.status, STATUS_SUCCESS);
  EXPECT_EQ(e.resultLength, 12u);
  EXPECT_EQ(Le32(e.buffer, 8), 0u);

  // Stored as the system stores text: UTF-16LE with its terminating zero.
  Queried s = Query(key.get(), "FriendlyName", 64);
  ASSERT_EQ(s.status, STATUS_SUCCESS);
  EXPECT_EQ(Le32(s.buffer, 4), REG_SZ);
  // Seven characters plus the terminator give 8 UTF-16 units, or 16 bytes. The UTF-8 pair C3 A9
  // becomes the single unit E9 00.
  const std::vector<uint8_t> utf16 = {'N', 0, 'i', 0, 'v', 0, 'r', 0, 'a', 0, ' ', 0, 0xE9, 0, 0, 0};
  ASSERT_EQ(Le32(s.buffer, 8), utf16.size());
  EXPECT_EQ(std::vector<uint8_t>(s.buffer.begin() + 12, s.buffer.begin() + 12 + utf16.size()), utf16);
  // Given the full length, terminator included, the conversion returns the text without the
  // terminator.
  EXPECT_EQ(NarrowFromUtf16(s.buffer.data() + 12, utf16.size()), "Nivra \xC3\xA9");

  EXPECT_EQ(SetValueKey(key.get(), "", REG_BINARY, &dword, 4), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(SetValueKey(key.get(), "NoData", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);

  // Deletion matches names in any case. A second delete finds nothing to remove.
  EXPECT_EQ(DeleteValueKey(key.get(), "fbrrotation"), STATUS_SUCCESS);
  EXPECT_EQ(Query(key.get(), "FBRRotation", 16).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(DeleteValueKey(key.get(), "FBRRotation"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(RegistryText, Utf16ConversionHandlesSurrogatesAndMalformedInput) {
  // U+1F600 needs a surrogate pair; a lone 0xFF byte is not UTF-8.
  std::vector<uint8_t> wide = Utf16FromNarrow("a\xF0\x9F\x98\x80\xFF");
  // 'a' becomes 61 00, and U+1F600 becomes the pair D83D DE00, stored as 3D D8 00 DE. The bad 0xFF
  // byte becomes U+FFFD (FD FF), and a 00 00 terminator follows.
  EXPECT_EQ(wide, (std::vector<uint8_t>{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0xFD, 0xFF, 0, 0}));
  // Converting back gives the pair's 4-byte UTF-8 form, U+FFFD as EF BF BD, and no terminator.
  EXPECT_EQ(NarrowFromUtf16(wide.data(), wide.size()), "a\xF0\x9F\x98\x80\xEF\xBF\xBD");
  // A lone high surrogate at the end and an odd trailing byte do not read past the data.
  const uint8_t lone[] = {'x', 0, 0x00, 0xD8, 0x41};
  // The unpaired high surrogate gives one replacement character, and the odd byte 0x41 adds
  // nothing to the result.
  EXPECT_EQ(NarrowFromUtf16(lone, sizeof lone), "x\xEF\xBF\xBD");
}

TEST_F(RegistryTest, ClosedHandlesAreRefused) {
  RegistryHandle handle;
  ASSERT_EQ(CreateKey(kParameters, &handle), STATUS_SUCCESS);
  ASSERT_EQ(CloseKey(handle), STATUS_SUCCESS);
  uint32_t v = 1, length = 0;
  uint8_t buffer[16];
  // A handle that has been closed is refused by every call, including a second close. The Invalid
  // constant is refused as well.
  EXPECT_EQ(CloseKey(handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(SetValueKey(handle, "X", REG_DWORD, &v, 4), STATUS_INVALID_HANDLE);
  EXPECT_EQ(QueryValueKey(handle, "X", KeyValueInformationClass::KeyValuePartialInformation, buffer,
                          sizeof buffer, &length),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(CloseKey(RegistryHandle::Invalid), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, DeviceKeysLeadToTheKeysRegisteredForThatDevice) {
  const std::string instance = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_17E9&PID_4301\\5&1";
  int pdo = 0, otherPdo = 0;
  // The address of pdo identifies the device. Hardware keys lead to the Device Parameters key
  // below the instance, and Device keys lead to the instance key itself.
  ASSERT_EQ(RegisterDeviceKeys(&pdo, instance + "\\Device Parameters", instance), STATUS_SUCCESS);

  RegistryHandle hardware, device;
  ASSERT_EQ(OpenDeviceRegistryKey(&pdo, DeviceRegistryKey::Hardware, &hardware), STATUS_SUCCESS);
  ASSERT_EQ(OpenDeviceRegistryKey(&pdo, DeviceRegistryKey::Device, &device), STATUS_SUCCESS);
  uint32_t width = 1280;
  EXPECT_EQ(SetValueKey(hardware, "FBRHRes", REG_DWORD, &width, 4), STATUS_SUCCESS);
  EXPECT_EQ(SetStringValue(device, "FriendlyName", "Nivra adapter"), STATUS_SUCCESS);
  EXPECT_EQ(CloseKey(hardware), STATUS_SUCCESS);
  EXPECT_EQ(CloseKey(device), STATUS_SUCCESS);

  std::vector<RegistryValue> values;
  // The value written through the Hardware handle lands under Device Parameters, and the value
  // written through the Device handle lands on the instance.
  ASSERT_EQ(EnumerateValues(instance + "\\Device Parameters", &values), STATUS_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "FBRHRes");
  ASSERT_EQ(EnumerateValues(instance, &values), STATUS_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "FriendlyName");

  RegistryHandle none;
  // A device that was never registered and one that has been unregistered are refused with the
  // same status.
  EXPECT_EQ(OpenDeviceRegistryKey(&otherPdo, DeviceRegistryKey::Hardware, &none), STATUS_INVALID_DEVICE_REQUEST);
  UnregisterDeviceKeys(&pdo);
  EXPECT_EQ(OpenDeviceRegistryKey(&pdo, DeviceRegistryKey::Hardware, &none), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(RegistryTest, SavedRegistryLoadsBackIntoAFreshMachine) {
  {
    ScopedKey key(kParameters);
    // A key name and value names with spaces and % signs exercise the escaping of the saved text
    // form.
    ScopedKey odd(kParameters + "\\Odd key 100%");
    const uint8_t bytes[] = {0x00, 0xFF, 0x7F, 0x80};
    const uint32_t dword = 0xDEADBEEF;
    ASSERT_EQ(SetValueKey(key.get(), "Blob", REG_BINARY, bytes, sizeof bytes), STATUS_SUCCESS);
    ASSERT_EQ(SetValueKey(key.get(), "Word", REG_DWORD, &dword, 4), STATUS_SUCCESS);
    ASSERT_EQ(SetValueKey(key.get(), "Nothing", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(SetStringValue(odd.get(), "Name with spaces %", "text"), STATUS_SUCCESS);
    // A type number with no predefined meaning must still come back unchanged.
    ASSERT_EQ(SetValueKey(odd.get(), "Odd type", 0x12345678, bytes, 1), STATUS_SUCCESS);
  }
  { ScopedKey empty(kService + "\\Empty"); }
  std::vector<RegistryValue> before, beforeOdd;
  ASSERT_EQ(EnumerateValues(kParameters, &before), STATUS_SUCCESS);
  ASSERT_EQ(EnumerateValues(kParameters + "\\Odd key 100%", &beforeOdd), STATUS_SUCCESS);

  const std::string file = TempFile("roundtrip");
  ASSERT_EQ(SaveRegistry(file), STATUS_SUCCESS);
  // Shutdown returns a report, and an empty report means nothing was left open. The scoped handles
  // are already closed by this point.
  ASSERT_EQ(machine::Shutdown(), "");
  machine::Boot();
  std::vector<RegistryValue> after;
  // After the fresh boot the saved keys are gone, so anything found later came from the file.
  ASSERT_EQ(EnumerateValues(kParameters, &after), STATUS_OBJECT_NAME_NOT_FOUND);

  ASSERT_EQ(LoadRegistry(file), STATUS_SUCCESS);
  std::vector<RegistryValue> afterOdd;
  ASSERT_EQ(EnumerateValues(kParameters, &after), STATUS_SUCCESS);
  ASSERT_EQ(EnumerateValues(kParameters + "\\Odd key 100%", &afterOdd), STATUS_SUCCESS);
  // The comparison goes index by index, so the loaded values must keep their order along with
  // their names, types and bytes.
  auto same = [](const std::vector<RegistryValue>& a, const std::vector<RegistryValue>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].name, b[i].name);
      EXPECT_EQ(a[i].type, b[i].type);
      EXPECT_EQ(a[i].data, b[i].data);
    }
  };
  same(before, after);
  same(beforeOdd, afterOdd);
  std::vector<std::string> subkeys;
  ASSERT_EQ(EnumerateSubkeys(kService, &subkeys), STATUS_SUCCESS);
  // Parameters comes before Empty, which is not alphabetical order, so the saved file keeps the
  // order in which the keys were made.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"Parameters", "Empty"}));
  std::remove(file.c_str());
}

TEST_F(RegistryTest, MalformedFileIsRefusedWholeAndChangesNothing) {
  // A K line names a key by its absolute path. A V line gives a type number, a name and the data
  // as hex digits, so 01000000 is the bytes 01 00 00 00.
  const std::string good = "K \\Registry\\Machine\\Loaded\nV 4 Good 01000000\n";
  // Each case breaks one rule: an empty file, a wrong header word, a wrong version, a value before
  // any key, an odd count of hex digits, a non-hex digit, a type of 2^32, a negative type, a bad
  // or cut-off % escape, an escape that yields a control character, a missing data field, a
  // doubled space, a relative or empty key component, an escaped line break, an unknown record
  // letter, and a NUL byte kept in the name by the explicit length 12.
  const std::string cases[] = {
      "",
      "NotTheHeader 1\n" + good,
      "NivraRegistry 2\n" + good,
      "NivraRegistry 1\nV 4 Orphan 01000000\n",  // value before any key
      "NivraRegistry 1\n" + good + "V 4 Odd 010\n",
      "NivraRegistry 1\n" + good + "V 4 NotHex 0g\n",
      "NivraRegistry 1\n" + good + "V 4294967296 Big 00\n",
      "NivraRegistry 1\n" + good + "V -1 Neg 00\n",
      "NivraRegistry 1\n" + good + "V 4 Bad%G1 00\n",
      "NivraRegistry 1\n" + good + "V 4 Cut% 00\n",
      "NivraRegistry 1\n" + good + "V 4 Ctl%0A 00\n",
      "NivraRegistry 1\n" + good + "V 4 Short\n",
      "NivraRegistry 1\n" + good + "V 4  Double 00\n",
      "NivraRegistry 1\n" + good + "K Registry\\Relative\n",
      "NivraRegistry 1\n" + good + "K \\Registry\\\\Empty\n",
      "NivraRegistry 1\n" + good + "K \\Registry\\Line%0ABreak\n",
      "NivraRegistry 1\n" + good + "X something\n",
      "NivraRegistry 1\n" + good + std::string("V 4 Nul\0 00\n", 12),
  };
  const std::string file = TempFile("bad");
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    WriteFile(file, text);
    EXPECT_EQ(LoadRegistry(file), STATUS_UNSUCCESSFUL);
    std::vector<RegistryValue> values;
    // Most cases fail only after the good lines, so this check shows that a refused file adds
    // nothing, not even what it parsed first.
    EXPECT_EQ(EnumerateValues("\\Registry\\Machine\\Loaded", &values), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // A CRLF after the header and a trailing empty line are both accepted.
  WriteFile(file, "NivraRegistry 1\r\n" + good + "\n");
  EXPECT_EQ(LoadRegistry(file), STATUS_SUCCESS);
  std::vector<RegistryValue> values;
  ASSERT_EQ(EnumerateValues("\\Registry\\Machine\\Loaded", &values), STATUS_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
  std::remove(file.c_str());
  // A missing file gives OBJECT_NAME_NOT_FOUND rather than the parse failure status.
  EXPECT_EQ(LoadRegistry(file), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, HandleLeftOpenIsReportedAtShutdownAndTheNextBootStartsEmpty) {
  RegistryHandle leaked;
  ASSERT_EQ(CreateKey(kParameters, &leaked), STATUS_SUCCESS);
  const std::string report = machine::Shutdown();
  // The report names the kind of object left open and the key path it was opened on.
  EXPECT_NE(report.find("registry handle"), std::string::npos) << report;
  EXPECT_NE(report.find(kParameters), std::string::npos) << report;
  machine::Boot();
  RegistryHandle handle;
  EXPECT_EQ(OpenKey(kParameters, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  // Boot clears the old handles as well as the keys, but it still provides a base tree that
  // includes Enum.
  EXPECT_EQ(CloseKey(leaked), STATUS_INVALID_HANDLE);
  EXPECT_EQ(OpenKey("\\Registry\\Machine\\System\\CurrentControlSet\\Enum", &handle), STATUS_SUCCESS);
  EXPECT_EQ(CloseKey(handle), STATUS_SUCCESS);
}

TEST(RegistryDeathTest, AccessAbovePassiveLevelStopsTheMachine) {
  // The threadsafe style runs the death test in a freshly started process rather than forking this
  // one with its running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DispatchLevelScope dispatch;
        RegistryHandle handle;
        (void)OpenKey("\\Registry\\Machine", &handle);
      },
      "registry access above passive level");
}

}  // namespace
}  // namespace kernel
