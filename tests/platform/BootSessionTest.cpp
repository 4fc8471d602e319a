/*
 * Tests two lookups that read system state: the boot session's identifier and the index of a
 * network interface. Both are given files in a temporary directory, so their content can be
 * missing, replaced or damaged at will, and are also compared with the running kernel. The boot
 * value is cached after the first good read, while the interface table must follow each change to
 * its file.
 */
#include "platform/BootSession.h"
#include "platform/InterfaceIndex.h"

#include <gtest/gtest.h>

#include "support/TemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <net/if.h>

using namespace tarnvik::platform;
namespace fs = std::filesystem;

namespace {

using BootSessionFile = tarnvik::testing::TemporaryDirectory;

TEST_F(BootSessionFile, UpperCasedWithTerminatingZero) {
    const auto file = dir_ / "boot_id";
    std::ofstream(file) << "0f0e0d0c-0b0a-4909-8807-060504030abc\n";
    // The file's newline is dropped and a zero byte is added. It is appended as a character
    // because a string built from the literal alone would end before it.
    EXPECT_EQ(LinuxBootSession(file.string()).value(), std::string("0F0E0D0C-0B0A-4909-8807-060504030ABC") + '\0');
    EXPECT_EQ(LinuxBootSession((dir_ / "missing").string()).value(), std::nullopt);
}

// The value lasts as long as the boot: read once, not at every capture of a connection. A failed
// read is tried again.
TEST_F(BootSessionFile, ReadOnceUnlessTheReadFailed) {
    const auto file = dir_ / "boot_id";
    // One object is kept for the whole test, since the cache belongs to it; it must still answer
    // after the first read failed.
    const LinuxBootSession session(file.string());
    EXPECT_EQ(session.value(), std::nullopt);
    std::ofstream(file) << "0f0e0d0c-0b0a-4909-8807-060504030abc\n";
    EXPECT_EQ(session.value(), std::string("0F0E0D0C-0B0A-4909-8807-060504030ABC") + '\0');
    std::ofstream(file) << "11111111-0b0a-4909-8807-060504030abc\n";
    EXPECT_EQ(session.value(), std::string("0F0E0D0C-0B0A-4909-8807-060504030ABC") + '\0');
}

TEST(BootSessionKernel, ThirtySevenBytes) {
    const auto value = LinuxBootSession().value();
    ASSERT_TRUE(value);
    // A UUID's text has 36 characters, and the terminating zero makes 37.
    EXPECT_EQ(value->size(), 37u);
    EXPECT_EQ(value->back(), '\0');
    EXPECT_EQ(value->find_first_of("abcdef"), std::string::npos);
}

using SimulatedInterfaces = tarnvik::testing::TemporaryDirectory;

TEST_F(SimulatedInterfaces, SimulatedFirstThenKernel) {
    const auto file = dir_ / "var/run/platform/interfaces.plist";
    const SystemInterfaceIndex lookup(file);
    const auto loopback = ::if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);

    EXPECT_EQ(lookup.index("utun4"), 0u) << "no file yet";
    EXPECT_EQ(lookup.index("lo"), loopback);
    SystemInterfaceIndex::addSimulated("utun4", 42, file);
    SystemInterfaceIndex::addSimulated("lo", 77, file);
    EXPECT_EQ(lookup.index("utun4"), 42u);
    EXPECT_EQ(lookup.index("lo"), 77u) << "the simulated table is asked first";
    SystemInterfaceIndex::removeSimulated("lo", file);
    EXPECT_EQ(lookup.index("lo"), loopback);
    // The explicit length of 4 keeps the zero byte and the "x". Cut at the zero, the name would be
    // "lo" and wrongly give the loopback index.
    EXPECT_EQ(lookup.index(std::string("lo\0x", 4)), 0u) << "a NUL must not shorten the name";
    EXPECT_EQ(lookup.index(""), 0u);

    // A table that cannot be parsed counts as empty: the simulated name is unknown and "lo" gets
    // the kernel's index.
    std::ofstream(file) << "damaged";
    EXPECT_EQ(lookup.index("utun4"), 0u);
    EXPECT_EQ(lookup.index("lo"), loopback);
}

// The table's directory is watched; one that goes away and comes back is watched again.
TEST_F(SimulatedInterfaces, AReplacedDirectoryIsSeen) {
    const auto file = dir_ / "var/run/platform/interfaces.plist";
    SystemInterfaceIndex::addSimulated("utun4", 42, file);
    const SystemInterfaceIndex lookup(file);
    EXPECT_EQ(lookup.index("utun4"), 42u);
    // Two rounds show that the watch can be renewed more than once. The lookup after the removal
    // must not return the old index from memory.
    for (const std::uint32_t index : {43u, 44u}) {
        SCOPED_TRACE(index);
        std::filesystem::remove_all(file.parent_path());
        EXPECT_EQ(lookup.index("utun4"), 0u);
        SystemInterfaceIndex::addSimulated("utun4", index, file);
        EXPECT_EQ(lookup.index("utun4"), index);
        // Added without replacing the directory, so this change has to be noticed in the directory
        // that was just recreated.
        SystemInterfaceIndex::addSimulated("utun5", index, file);
        EXPECT_EQ(lookup.index("utun5"), index);
    }
}

} // namespace
