#include "device/disk_serial.h"
#include "device/fake_device_platform.h"

#include <gtest/gtest.h>

#include <cstring>

using wcrash_test::FakeDiskIdentify;
using wcrash_test::FakeDrive;
using wcrash_test::FakePort;
using wcrash_test::identifyBlock;
using wcrash_test::IdentifyBlock;

namespace {

const char kDrive0[] = "\\\\.\\PhysicalDrive0";
const char kDrive1[] = "\\\\.\\PhysicalDrive1";
const char kDrive2[] = "\\\\.\\PhysicalDrive2";
const char kDrive3[] = "\\\\.\\PhysicalDrive3";
const char kPort0[] = "\\\\.\\Scsi0:";
const char kPort1[] = "\\\\.\\Scsi1:";

FakeDrive answering(const IdentifyBlock& identify, unsigned char deviceMap = 0x01) {
    FakeDrive drive;
    drive.deviceMap = deviceMap;
    drive.identify = identify;
    return drive;
}

FakePort portAnswering(int target, const IdentifyBlock& identify) {
    FakePort port;
    port.answers[target] = true;
    port.identify[target] = identify;
    return port;
}

const std::string kRightAligned = "            Z1D4A2B3";  // twelve spaces, then the serial
const std::string kSeagate = "ST1000DM003-1CH162";

TEST(SwapAndFilterPairs, SwapsAndDropsPairsLedByControlBytes) {
    unsigned char source[] = {'B', 'A', 'D', 'C', 0x00, 0x01, 'F', 'E', 0x05, 'G', 'H', ' '};
    unsigned char destination[16] = {};
    int32_t count = 10;
    wcrash::device::swapAndFilterPairs(source, destination, count);
    // (0x00,0x01) swaps to 0x01 first: dropped. (0x05,'G') swaps to 'G',0x05: kept, as only
    // the first byte is tested. The odd tenth byte would pair with source[10]; count is even here.
    EXPECT_EQ(count, 8);
    EXPECT_EQ(std::memcmp(destination, "ABCDEFG\x05", 8), 0);

    unsigned char odd[] = {'B', 'A', 'C', ' '};
    int32_t oddCount = 3;  // the last pair takes the byte after the range
    wcrash::device::swapAndFilterPairs(odd, destination, oddCount);
    EXPECT_EQ(oddCount, 4);
    EXPECT_EQ(std::memcmp(destination, "AB C", 4), 0);
}

TEST(DiskSerial, SmartRouteTextCases) {
    IdentifyBlock oddAtField = identifyBlock("", "M");
    // Stored bytes: one space, then nineteen non-spaces: the pairing starts at the odd position
    // and its last pair reaches one past the field, where a space is taken.
    std::memcpy(oddAtField.data() + 20, " ABCDEFGHIJKLMNOPQRS", 20);
    IdentifyBlock zeroPadded = identifyBlock("", "MODELS");
    std::memcpy(zeroPadded.data() + 20, "2S1N\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);

    struct Case {
        const char*   name;
        IdentifyBlock identify;
        const char*   expected;
    };
    const Case cases[] = {
        {"right-aligned serial", identifyBlock(kRightAligned, kSeagate), "Z1D4A2B3 ST1000DM003-1CH162"},
        {"odd-length serial keeps a trailing space", identifyBlock("WD-WCC4E1234567", "WDC WD10EZEX-08WN4A0"),
         "WD-WCC4E1234567  WDC WD10EZEX-08WN4A0"},
        {"only spaces in the serial", identifyBlock("", "VBOX HARDDISK"), " VBOX HARDDISK "},
        {"odd model length keeps a trailing space", identifyBlock("ABCD", "ABC"), "ABCD ABC "},
        {"odd start, no trailing spaces", oddAtField, "BADCFEHGJILKNMPORQ S M "},
        {"zero padding is dropped", zeroPadded, "S2N1 MODELS"},
        {"empty identify data", IdentifyBlock{}, " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiskIdentify disks;
        disks.drives[kDrive0] = answering(c.identify);
        EXPECT_EQ(wcrash::device::readDiskSerial(disks), c.expected);
        EXPECT_EQ(disks.openHandles, 0);
    }
}

TEST(DiskSerial, MiniportRouteKeepsLeadingSpaces) {
    FakeDiskIdentify disks;
    disks.ports[kPort1] = portAnswering(1, identifyBlock(kRightAligned, kSeagate));
    EXPECT_EQ(wcrash::device::readDiskSerial(disks), kRightAligned + " " + kSeagate);
    EXPECT_EQ(disks.openHandles, 0);

    // The request: SRB_IO_CONTROL header, then SENDCMDINPARAMS with only command and target set.
    ASSERT_EQ(disks.miniportRequests.size(), 2u);  // port 1, targets 0 and 1
    for (int target = 0; target < 2; ++target) {
        const auto& request = disks.miniportRequests[static_cast<size_t>(target)];
        std::array<unsigned char, 60> expected{};
        const unsigned char header[28] = {28, 0, 0, 0, 'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K', 0x10, 0x27,
                                          0,  0, 1, 5, 0x1B, 0, 0, 0, 0, 0, 0x11, 2, 0, 0};
        std::memcpy(expected.data(), header, sizeof header);
        expected[38] = 0xEC;
        expected[40] = static_cast<unsigned char>(target);
        EXPECT_EQ(request, expected) << "target " << target;
    }
}

TEST(DiskSerial, MiniportSkipsTargetsWhoseModelStartsWithZero) {
    FakeDiskIdentify disks;
    IdentifyBlock noModel = identifyBlock("SERIAL", "");
    std::memset(noModel.data() + 54, 0, 40);
    FakePort port = portAnswering(0, noModel);
    port.answers[1] = true;
    port.identify[1] = identifyBlock("SER2", "MOD2");
    disks.ports[kPort0] = port;
    EXPECT_EQ(wcrash::device::readDiskSerial(disks), "SER2 MOD2");
}

TEST(DiskSerial, TwoSmartDrivesFollowEachOther) {
    FakeDiskIdentify disks;
    disks.drives[kDrive0] = answering(identifyBlock("SER1", "MODEL1"));
    disks.drives[kDrive2] = answering(identifyBlock("SER2", "MODEL2"), 0x04);
    EXPECT_EQ(wcrash::device::readDiskSerial(disks), "SER1 MODEL1SER2 MODEL2");
    EXPECT_EQ(disks.openHandles, 0);
}

TEST(DiskSerial, DeviceMapSelectsCommandAndDriveHead) {
    struct Case {
        unsigned char map;
        unsigned char commands[4];
    };
    const Case cases[] = {
        {0x10, {0xA1, 0xEC, 0xEC, 0xEC}},
        {0x20, {0xEC, 0xA1, 0xEC, 0xEC}},
        {0xF0, {0xA1, 0xA1, 0xA1, 0xA1}},
        {0x0F, {0xEC, 0xEC, 0xEC, 0xEC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.map));
        FakeDiskIdentify disks;
        for (const char* path : {kDrive0, kDrive1, kDrive2, kDrive3}) disks.drives[path] = answering(identifyBlock("S", "M"), c.map);
        wcrash::device::readDiskSerial(disks);
        ASSERT_EQ(disks.commands.size(), 4u);
        for (int drive = 0; drive < 4; ++drive) {
            const wcrash_test::SmartCommand& command = disks.commands[static_cast<size_t>(drive)];
            EXPECT_EQ(command.drive, drive);
            EXPECT_EQ(command.command, c.commands[drive]) << "drive " << drive;
            EXPECT_EQ(command.driveHead, (drive & 1) ? 0xB0 : 0xA0);
            // cBufferSize 512, sector count and number 1, everything else zero.
            std::array<unsigned char, 32> expected{};
            expected[1] = 2;
            expected[5] = 1;
            expected[6] = 1;
            expected[9] = command.driveHead;
            expected[10] = command.command;
            expected[12] = static_cast<unsigned char>(drive);
            EXPECT_EQ(command.bytes, expected);
        }
    }
}

TEST(DiskSerial, RouteChoiceAndSkippedDrives) {
    {
        SCOPED_TRACE("a zero device map skips a drive that would answer");
        FakeDiskIdentify disks;
        disks.drives[kDrive0] = answering(identifyBlock("S0", "M0"), 0x00);
        disks.drives[kDrive1] = answering(identifyBlock("S1", "M1"), 0x02);
        EXPECT_EQ(wcrash::device::readDiskSerial(disks), "S1 M1");
        EXPECT_EQ(disks.commands.size(), 1u);
    }
    {
        SCOPED_TRACE("one SMART answer: the miniport route is never tried");
        FakeDiskIdentify disks;
        disks.drives[kDrive3] = answering(identifyBlock("S3", "M3"));
        disks.ports[kPort0] = portAnswering(0, identifyBlock("P0", "PM00"));
        EXPECT_EQ(wcrash::device::readDiskSerial(disks), "S3 M3");
        EXPECT_EQ(disks.opened, (std::vector<std::string>{kDrive0, kDrive1, kDrive2, kDrive3}));
    }
    {
        SCOPED_TRACE("failing controls fall through to the miniport route");
        FakeDiskIdentify disks;
        disks.drives[kDrive0] = answering(identifyBlock("S0", "M0"));
        disks.drives[kDrive0].versionFails = true;
        disks.drives[kDrive1] = answering(identifyBlock("S1", "M1"));
        disks.drives[kDrive1].identifyFails = true;
        disks.ports[kPort0] = portAnswering(1, identifyBlock("P0", "PM00"));
        disks.ports[kPort1] = portAnswering(0, identifyBlock("P1", "PM11"));
        EXPECT_EQ(wcrash::device::readDiskSerial(disks), "P0 PM00P1 PM11");
        EXPECT_EQ(disks.openHandles, 0);
    }
    {
        SCOPED_TRACE("not NT: nothing is opened");
        FakeDiskIdentify disks;
        disks.nt = false;
        disks.drives[kDrive0] = answering(identifyBlock("S0", "M0"));
        EXPECT_EQ(wcrash::device::readDiskSerial(disks), "");
        EXPECT_TRUE(disks.opened.empty());
    }
    {
        SCOPED_TRACE("nothing answers");
        FakeDiskIdentify disks;
        EXPECT_EQ(wcrash::device::readDiskSerial(disks), "");
        EXPECT_EQ(disks.opened.size(), 6u);
    }
}

TEST(DiskSerial, LengthLimitStopsBeforeAnEntryAndClosesTheDevice) {
    for (bool smart : {true, false}) {
        SCOPED_TRACE(smart ? "SMART" : "miniport");
        for (int32_t start : {452, 453}) {
            FakeDiskIdentify disks;
            const IdentifyBlock full = identifyBlock("ABCDEFGHIJKLMNOPQRST", std::string(40, 'm'));
            if (smart) {
                disks.drives[kDrive0] = answering(full);
                disks.drives[kDrive1] = answering(full, 0x02);
            } else {
                FakePort port = portAnswering(0, full);
                port.answers[1] = true;
                port.identify[1] = full;
                disks.ports[kPort0] = port;
            }
            wcrash::device::DiskSerialBuffer buffer = {};
            std::memset(buffer, 'x', static_cast<size_t>(start));
            int32_t length = start;
            const bool found = smart ? wcrash::device::readDiskSerialSmart(disks, buffer, length)
                                     : wcrash::device::readDiskSerialScsi(disks, buffer, length);
            EXPECT_EQ(disks.openHandles, 0);
            if (start == 453) {  // 453 + 60 exceeds 512: returns at once, nothing appended
                EXPECT_FALSE(found);
                EXPECT_EQ(length, 453);
                EXPECT_EQ(disks.opened.size(), 1u);
            } else {  // one entry goes in; it is cut short so that the buffer keeps its final zero
                EXPECT_TRUE(found);
                EXPECT_EQ(length, 511);
                EXPECT_EQ(buffer[511], 0);
            }
        }
    }
}

TEST(DiskSerial, AppendNeverWritesPastTheBuffer) {
    const IdentifyBlock full = identifyBlock("ABCDEFGHIJKLMNOPQRST", std::string(40, 'm'));
    for (int32_t start : {-5, 0, 451, 500, 510, 511, 512, 9999}) {
        SCOPED_TRACE(start);
        wcrash::device::DiskSerialBuffer buffer = {};
        int32_t length = start;
        wcrash::device::appendIdentifyEntry(buffer, length, full.data() + 20, full.data() + 54, true);
        if (start == 0) {
            EXPECT_EQ(length, 61);
        }
        if (start >= 0 && start < 511) {
            EXPECT_EQ(length, std::min(start + 61, 511));
        } else {
            EXPECT_EQ(length, start);
        }
        EXPECT_EQ(buffer[511], 0);
    }
}

}  // namespace
