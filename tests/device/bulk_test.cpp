// The bulk command stream on endpoint 0x02: commands stored at the address their header names,
// whole or with the header in a transfer of its own or spread over many; refused when they leave
// the device's memory; acknowledged on the status endpoint by sequence number.
#include <vector>

#include <gtest/gtest.h>

#include "device/adapter.h"
#include "device_test_util.h"
#include "frame_builders.h"

namespace device {
namespace {

using test::Get32;
using test::Make;
using test::MemoryWrite;
using test::Pattern;
using test::Put16;
using test::Put32;
using test::ReadReport;

// A view of bytes [from, to) of v, made without copying; v must outlive the span.
std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::span<const uint8_t>(v).subspan(from, to - from);
}

// A MemoryWrite command is a 32-byte header followed by what goes into memory: here a 48-byte
// descriptor carrying the sequence number, then the payload. Each case splits it at different
// transfer boundaries, and only the last transfer may store or acknowledge it.
TEST(CommandStream, WholeAndSplitHeaderCommandsAreStoredAtTheirAddress) {
  struct Case {
    const char* label;
    std::vector<size_t> cuts;  // transfer boundaries inside the command
    // One more than the number of cuts. headerAlone holds only when the first transfer ends
    // exactly at byte 32, so a cut inside the header leaves it false.
    uint32_t transfers;
    bool headerAlone;
  };
  const Case cases[] = {
      {"whole", {}, 1, false},
      {"header, then the rest", {32}, 2, true},
      {"header, then the rest in three pieces", {32, 1000, 3000}, 4, true},
      {"cut inside the header", {10, 2000}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto adapter = Make(profiles::DualOutputUsb3());
    // 54 MiB, well away from address 0, so the untouched bytes on both sides can be checked.
    const uint32_t address = 54u << 20;
    const std::vector<uint8_t> payload = Pattern(5000, 3);
    const std::vector<uint8_t> command = MemoryWrite(address, payload, 1);
    size_t from = 0;
    std::vector<size_t> cuts = c.cuts;
    // The command's end is always the last boundary, so every case sends the whole command.
    cuts.push_back(command.size());
    for (size_t cut : cuts) {
      const TransferResult r = adapter->BulkOut(0x02, Bytes(command, from, cut));
      ASSERT_EQ(r.status, TransferStatus::Ok);
      EXPECT_EQ(r.transferred, cut - from);
      if (cut < command.size()) {
        EXPECT_TRUE(adapter->Commands().empty()) << "stored before all bytes arrived";
        EXPECT_FALSE(adapter->ReportPending()) << "acknowledged before all bytes arrived";
      }
      from = cut;
    }
    const std::vector<CommandRecord> log = adapter->Commands();
    ASSERT_EQ(log.size(), 1u);
    const CommandRecord& record = log[0];
    EXPECT_EQ(record.operation, 0u);
    EXPECT_EQ(record.address, address);
    EXPECT_EQ(record.length, 48u + 5000);
    EXPECT_EQ(record.transfers, c.transfers);
    EXPECT_EQ(record.headerAlone, c.headerAlone);
    ASSERT_TRUE(record.sequence.has_value());
    EXPECT_EQ(*record.sequence, 1u);
    EXPECT_EQ(record.descriptorCommand, 3u);
    EXPECT_EQ(record.surfaceType, 11u);
    EXPECT_TRUE(record.descriptorLengthMatches);
    // The descriptor and payload lie at the address, untouched around it.
    EXPECT_EQ(adapter->ReadMemory(address, 48 + 5000),
              std::vector<uint8_t>(command.begin() + 32, command.end()));
    // Memory around the command must still read as zeros: the write covers exactly 48 + 5000 bytes
    // from the address.
    EXPECT_EQ(adapter->ReadMemory(address - 4, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(adapter->ReadMemory(address + 48 + 5000, 4), std::vector<uint8_t>(4, 0));
  }
}

// Two commands in one transfer are parsed one after the other. The first, given a sequence number,
// carries a descriptor; the second has none and stores its 64 bytes at 0x2000 with nothing before
// them.
TEST(CommandStream, SeveralCommandsInOneTransferAreEachStored) {
  auto adapter = Make(profiles::ClassicUsb2());
  std::vector<uint8_t> stream = MemoryWrite(0x1000, Pattern(100, 1), 7);
  const std::vector<uint8_t> second = MemoryWrite(0x2000, Pattern(64, 9));
  stream.insert(stream.end(), second.begin(), second.end());
  ASSERT_EQ(adapter->BulkOut(0x02, stream).status, TransferStatus::Ok);
  const std::vector<CommandRecord> log = adapter->Commands();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sequence, 7u);
  EXPECT_FALSE(log[1].sequence.has_value()) << "64 bytes of pixels carry no descriptor";
  EXPECT_EQ(adapter->ReadMemory(0x2000, 64), Pattern(64, 9));
}

// Only the three commands with a sequence number queue a report, each calling the listener. The
// reports come out in the order sent, with 0x04 at bytes 0 and 19 and the sequence at 12, and a
// fourth read finds nothing.
TEST(CommandStream, CommandsCarryingASequenceNumberAreAcknowledgedInOrder) {
  auto adapter = Make(profiles::DualOutputUsb3());
  int notified = 0;
  adapter->SetReportListener([&notified] { ++notified; });
  for (uint32_t sequence : {1u, 2u, 3u}) {
    ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(sequence * 4096, Pattern(256, 0), sequence)).status,
              TransferStatus::Ok);
  }
  ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0, Pattern(16, 0))).status, TransferStatus::Ok);
  EXPECT_EQ(notified, 3);
  for (uint32_t sequence : {1u, 2u, 3u}) {
    const std::optional<std::vector<uint8_t>> report = ReadReport(*adapter);
    ASSERT_TRUE(report.has_value()) << sequence;
    ASSERT_EQ(report->size(), 64u);
    EXPECT_EQ((*report)[0], 0x04);
    EXPECT_EQ((*report)[19], 0x04);
    EXPECT_EQ(Get32(*report, 12), sequence);
  }
  EXPECT_FALSE(ReadReport(*adapter).has_value());
  EXPECT_EQ(adapter->Counters().reportsDelivered, 3u);
}

// Each malformed header is sent twice on a fresh adapter, first alone and then with 64 bytes after
// it. Both sends are refused under the same kind and nothing is stored. A valid command afterwards
// is still parsed from its own header.
TEST(CommandStream, CommandsOutsideMemoryOrMalformedAreRefusedAndTheStreamRecovers) {
  const uint32_t size = 64u << 20;  // the classic profile's memory
  struct Case {
    const char* label;
    std::vector<uint8_t> header;
    Refusal refusal;
  };
  // Header fields: the operation at 0, the length at 4, the address at 8 and, at 12, a second
  // length that must equal the first.
  auto header = [](uint32_t op, uint32_t length, uint32_t address, uint32_t length2) {
    std::vector<uint8_t> h(32, 0);
    Put32(h, 0, op);
    Put32(h, 4, length);
    Put32(h, 8, address);
    Put32(h, 12, length2);
    return h;
  };
  // Operation 7 writes rows: two plane destinations at 8 and 12 (the second 0 here), a pitch for
  // each at 16 and 18, the width at 20 and the height at 22.
  auto rectangle = [](uint32_t dest0, uint16_t pitch, uint16_t width, uint16_t height,
                      uint32_t length) {
    std::vector<uint8_t> h(32, 0);
    Put32(h, 0, 7);
    Put32(h, 4, length);
    Put32(h, 8, dest0);
    Put32(h, 12, 0);
    Put16(h, 16, pitch);
    Put16(h, 18, pitch);
    Put16(h, 20, width);
    Put16(h, 22, height);
    return h;
  };
  // size - 99 + 100 ends one byte past memory, and 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits yet
  // must still be refused. In the first rectangle the fourth row starts at size - 100 + 3 * 4096,
  // past memory. Two rows of 8 plus one row in the second plane hold 24 bytes, so a length of 25
  // is too long. A pitch of 4 under a width of 8 makes rows overlap.
  const Case cases[] = {
      {"ends one byte past memory", header(0, 100, size - 99, 100), Refusal::CommandOutOfRange},
      {"address past memory", header(0, 16, size, 16), Refusal::CommandOutOfRange},
      {"address and length wrap 32 bits", header(0, 0x20, 0xFFFFFFF0, 0x20),
       Refusal::CommandOutOfRange},
      {"length of 4 GiB", header(0, 0xFFFFFFFF, 0, 0xFFFFFFFF), Refusal::CommandOutOfRange},
      {"length fields disagree", header(0, 16, 0, 17), Refusal::BadCommandHeader},
      {"unknown operation", header(5, 16, 0, 16), Refusal::BadCommandHeader},
      {"rectangle rows leave memory", rectangle(size - 100, 4096, 64, 4, 256),
       Refusal::CommandOutOfRange},
      {"rectangle without width", rectangle(0, 64, 0, 4, 256), Refusal::BadCommandHeader},
      {"rectangle longer than its planes", rectangle(0, 64, 8, 2, 8 * 3 + 1),
       Refusal::BadCommandHeader},
      {"rectangle rows overlap", rectangle(0, 4, 8, 2, 16), Refusal::BadCommandHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto adapter = Make(profiles::ClassicUsb2());
    // Split: the header alone is refused, so the host never sends the rest.
    EXPECT_EQ(adapter->BulkOut(0x02, c.header).status, TransferStatus::Stall);
    // Whole: the header and whatever follows it in the transfer are dropped.
    std::vector<uint8_t> whole = c.header;
    const std::vector<uint8_t> tail = Pattern(64, 1);
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_EQ(adapter->BulkOut(0x02, whole).status, TransferStatus::Stall);
    EXPECT_EQ(adapter->Refusals(c.refusal), 2u);
    EXPECT_EQ(adapter->Counters().commandsRefused, 2u);
    EXPECT_TRUE(adapter->Commands().empty());
    // The next command is read from a fresh header.
    ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0x100, Pattern(80, 5), 9)).status,
              TransferStatus::Ok);
    ASSERT_EQ(adapter->Commands().size(), 1u);
    // The payload lies 48 bytes past the address, behind the descriptor that a sequence number
    // brings.
    EXPECT_EQ(adapter->ReadMemory(0x100 + 48, 80), Pattern(80, 5));
  }
}

// A command ending exactly at the last byte of memory, size - 100 + 100, is in range; the refused
// case above ends one byte further.
TEST(CommandStream, ALastByteAtTheEndOfMemoryIsStored) {
  auto adapter = Make(profiles::ClassicUsb2());
  const uint32_t size = 64u << 20;
  ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(size - 100, Pattern(100, 4))).status,
            TransferStatus::Ok);
  EXPECT_EQ(adapter->ReadMemory(size - 100, 100), Pattern(100, 4));
}

TEST(CommandStream, RectangleWritesFillPlaneRowsAtTheirPitch) {
  auto adapter = Make(profiles::DualOutputUsb3());
  // The rows go into the current surface: a 32 x 8 semi-planar frame of zeros, planes at
  // 0x10000 and 0x10100, both of pitch 32.
  const uint32_t plane0 = 0x10000, plane1 = plane0 + 32 * 8;
  ASSERT_EQ(adapter->BulkOut(0x02, test::FrameCommand(0, 1, plane0 - 48,
                                                      test::Planes{6, 32, 32, plane0, plane1, plane0},
                                                      6, std::vector<uint8_t>(32 * 12, 0),
                                                      test::Placement{0, 0, 32, 8}))
                .status,
            TransferStatus::Ok);
  // Draining the frame command's acknowledgment makes ReportPending at the end reflect only the
  // rectangle.
  ASSERT_TRUE(ReadReport(*adapter).has_value());
  // Four rows of 8 bytes into plane 0, then two rows into plane 1.
  std::vector<uint8_t> command(32, 0);
  Put32(command, 0, 7);
  // 48 bytes in all, since plane 1 receives half as many rows as plane 0, at the same width. Pixel
  // bytes 0 to 31 go to plane 0 and 32 to 47 to plane 1.
  Put32(command, 4, 8 * 4 + 8 * 2);
  Put32(command, 8, plane0);
  Put32(command, 12, plane1);
  Put16(command, 16, 32);
  Put16(command, 18, 32);
  Put16(command, 20, 8);
  Put16(command, 22, 4);
  const std::vector<uint8_t> pixels = Pattern(48, 1);
  command.insert(command.end(), pixels.begin(), pixels.end());
  ASSERT_EQ(adapter->BulkOut(0x02, command).status, TransferStatus::Ok);
  for (size_t row = 0; row < 4; ++row) {
    EXPECT_EQ(adapter->ReadMemory(plane0 + row * 32, 8),
              std::vector<uint8_t>(pixels.begin() + row * 8, pixels.begin() + row * 8 + 8));
    // Only width bytes per row are written; the rest of each 32-byte pitch stays zero.
    EXPECT_EQ(adapter->ReadMemory(plane0 + row * 32 + 8, 24), std::vector<uint8_t>(24, 0));
  }
  for (size_t row = 0; row < 2; ++row) {
    EXPECT_EQ(adapter->ReadMemory(plane1 + row * 32, 8),
              std::vector<uint8_t>(pixels.begin() + 32 + row * 8, pixels.begin() + 40 + row * 8));
    EXPECT_EQ(adapter->ReadMemory(plane1 + row * 32 + 8, 24), std::vector<uint8_t>(24, 0));
  }
  // Index 1, because the frame command is record 0.
  const CommandRecord record = adapter->Commands().at(1);
  EXPECT_FALSE(record.refused.has_value());
  EXPECT_EQ(record.operation, 7u);
  EXPECT_EQ(record.width, 8);
  EXPECT_EQ(record.pitch0, 32);
  EXPECT_FALSE(record.sequence.has_value());
  EXPECT_FALSE(adapter->ReportPending());
}

// Both the vendor abort request 0x14 and CLEAR_FEATURE(ENDPOINT_HALT) on endpoint 0x02 discard the
// 32 header bytes received so far. The setup uses recipient endpoint, request 1, value 0 and index
// 0x02. Only the abort is counted in streamAborts.
TEST(CommandStream, AbortAndPipeResetDropAHalfReceivedCommand) {
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort request" : "endpoint halt cleared");
    auto adapter = Make(profiles::DualOutputUsb3());
    const std::vector<uint8_t> command = MemoryWrite(0x4000, Pattern(1000, 2), 4);
    ASSERT_EQ(adapter->BulkOut(0x02, Bytes(command, 0, 32)).status, TransferStatus::Ok);
    if (abort) {
      EXPECT_EQ(test::VendorOut(*adapter, 0x14, 0, 0).status, TransferStatus::Ok);
    } else {
      EXPECT_EQ(adapter->ControlTransfer(test::SetupBytes(0x02, 1, 0, 0x02, 0), {}).status,
                TransferStatus::Ok);
    }
    EXPECT_EQ(adapter->Counters().partialCommandsDropped, 1u);
    // Had the device kept the header, these bytes would complete the old command.
    ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0x8000, Pattern(16, 6), 5)).status,
              TransferStatus::Ok);
    const std::vector<CommandRecord> log = adapter->Commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].address, 0x8000u);
    EXPECT_EQ(log[0].sequence, 5u);
    EXPECT_EQ(adapter->Counters().streamAborts, abort ? 1u : 0u);
  }
}

// Runs for each stored command: it checks that the bytes at the command's address already equal
// the payload, then keeps the command's index with a copy of the payload.
struct RecordingHandler : CommandHandler {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> seen;
  void OnCommand(const CommandRecord& command, std::span<const uint8_t> payload,
                 DeviceMemory& memory) override {
    // The bytes are already in memory when the handler runs.
    std::vector<uint8_t> stored(payload.size());
    EXPECT_TRUE(memory.Read(command.address, stored));
    EXPECT_EQ(stored, std::vector<uint8_t>(payload.begin(), payload.end()));
    seen.emplace_back(command.index, std::vector<uint8_t>(payload.begin(), payload.end()));
  }
};

TEST(CommandStream, AHandlerSeesEachStoredCommandWithItsBytes) {
  auto adapter = Make(profiles::DualOutputUsb3());
  RecordingHandler handler;
  adapter->SetCommandHandler(&handler);
  ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0x100, Pattern(60, 1), 1)).status, TransferStatus::Ok);
  ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(0x800, Pattern(8, 2))).status, TransferStatus::Ok);
  // The adapter keeps the pointer and calls it during BulkOut. It is cleared here because handler,
  // declared after adapter, is destroyed first.
  adapter->SetCommandHandler(nullptr);
  ASSERT_EQ(handler.seen.size(), 2u);
  EXPECT_EQ(handler.seen[0].first, 1u);
  // The first command's payload includes its 48-byte descriptor; the second has no sequence number
  // and is only its 8 bytes.
  EXPECT_EQ(handler.seen[0].second.size(), 48u + 60);
  EXPECT_EQ(handler.seen[1].second, Pattern(8, 2));
}

// The second kind stores a command with a sequence number the same way, descriptor then payload,
// but queues no acknowledgment, since it has no status endpoint.
TEST(CommandStream, SecondKindStoresSinglePhaseCommandsWithoutReports) {
  auto adapter = Make(profiles::SecondKind());
  const uint32_t ring = 0x3000000;
  ASSERT_EQ(adapter->BulkOut(0x02, MemoryWrite(ring, Pattern(4096, 8), 1)).status, TransferStatus::Ok);
  EXPECT_EQ(adapter->ReadMemory(ring + 48, 4096), Pattern(4096, 8));
  EXPECT_FALSE(adapter->ReportPending());
  EXPECT_EQ(adapter->Counters().reportsQueued, 0u);
}

}  // namespace
}  // namespace device
