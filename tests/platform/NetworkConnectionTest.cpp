/*
 * Checks how a VPN service's state file becomes its extended status. Each test points the platform
 * root at a temporary directory, writes raw bytes where stateFile() says, and compares what
 * extendedStatus() builds from them. The root has to be reset after every change of the
 * environment variable, before any path is asked for.
 */
#include "platform/VPNSimulation.h"

#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnvik::platform {
namespace {

const std::string service = "0F2B6A4E-7C1D-4E55-9A10-3B8C2D4E5F60";

class ExtendedStatusTest : public testing::TemporaryDirectory {
protected:
    void SetUp() override {
        TemporaryDirectory::SetUp();
        ::setenv("TARNVIK_PLATFORM_ROOT", dir_.c_str(), 1);
        resetRootForTesting();
    }
    void TearDown() override {
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        resetRootForTesting();
        TemporaryDirectory::TearDown();
    }
    // Takes bytes rather than a dictionary, so that a test can also store content that is no
    // property list.
    void writeState(const std::string& bytes) {
        std::filesystem::create_directories(VPNSimulation::stateFile(service).parent_path());
        std::ofstream(VPNSimulation::stateFile(service), std::ios::binary) << bytes;
    }
};

TEST_F(ExtendedStatusTest, TheConnectTimeOfAConnectedServiceOnly) {
    EXPECT_EQ(VPNSimulation::stateFile(service), dir_ / "var/run/platform/vpn" / (service + ".plist"));
    // Status is repeated inside IPSec. ConnectTime 812.25 appears there with Status 3 but is left
    // out with Status 1, though the file holds it. Status as the text "3" gives no result.
    struct Case {
        PlistDict state;
        std::optional<PlistValue> expected;
    };
    const PlistValue three(std::int64_t{3}), one(std::int64_t{1});
    const Case cases[] = {
        {{{"Status", three}, {"ConnectTime", PlistValue(812.25)}},
         PlistValue(PlistDict{{"Status", three},
                              {"IPSec", PlistValue(PlistDict{{"Status", three}, {"ConnectTime", PlistValue(812.25)}})}})},
        {{{"Status", three}}, PlistValue(PlistDict{{"Status", three}, {"IPSec", PlistValue(PlistDict{{"Status", three}})}})},
        {{{"Status", one}, {"ConnectTime", PlistValue(812.25)}},
         PlistValue(PlistDict{{"Status", one}, {"IPSec", PlistValue(PlistDict{{"Status", one}})}})},
        {{{"Status", PlistValue(std::string("3"))}}, std::nullopt},
    };
    for (const Case& c : cases) {
        writeState(plist::toBinary(PlistValue(c.state)));
        EXPECT_TRUE(equal(VPNSimulation::extendedStatus(service), c.expected));
    }
    // Unreadable content, a missing file and a service name that climbs out of the directory all
    // give nullopt, not an exception.
    writeState("not a property list");
    EXPECT_EQ(VPNSimulation::extendedStatus(service), std::nullopt);
    std::filesystem::remove(VPNSimulation::stateFile(service));
    EXPECT_EQ(VPNSimulation::extendedStatus(service), std::nullopt);
    EXPECT_EQ(VPNSimulation::extendedStatus("../" + service), std::nullopt);
}

} // namespace
} // namespace tarnvik::platform
