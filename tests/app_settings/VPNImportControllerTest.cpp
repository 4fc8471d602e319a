// The import controller with a manual executor: reading, the password step, decoding, discarding.

#include "TransferTesting.h"
#include "app/settings/VPNImportController.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

// Follows the import controller from a file on disk to its definitions. Opening a controller
// queues a read; a file that is not protected goes on to its decode by itself, while a protected
// one stops until unlock is called with a password. The manual executor lets a test stop between
// these steps, and the fixture writes the files into a temporary directory. This password belongs
// to the shared protected file below.
const std::string kPassword = "correct horse";

// One key derivation for every test that imports the protected file.
const std::string& protectedFile() {
    // Encoded on the first call and kept for the whole run, so the tests that use it share the
    // same bytes.
    static const std::string bytes =
        VPNExchange::encode(VPNDefinition{testing::draft("Office", "vpn.example.com"), std::nullopt, true}, false, kPassword);
    return bytes;
}

class ImportController : public testing::TemporaryDirectory {
protected:
    ManualExecutor executor;

    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = dir_ / name;
        testing::writeFile(path, bytes);
        return path;
    }
    // The constructor already queues the read, so the file must be written before this call.
    std::unique_ptr<VPNImportController> open(const std::filesystem::path& path) {
        return std::make_unique<VPNImportController>(executor, path);
    }
};

TEST_F(ImportController, FailedReadsAndDecodesShowTheirErrorAndNothingElse) {
    const std::string plain = VPNExchange::encode(VPNDefinition{testing::draft("Office", "vpn.example.com"), std::nullopt, true},
                                                  false, std::nullopt);
    // The files are written while the table is built; only the missing one never is. The large one
    // is a single byte over the limit. The version row swaps the last two characters of a valid
    // file for 2}, which alters the version at its end and leaves the rest intact.
    const struct {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {dir_ / "missing.tarnix", "The file \"missing.tarnix\" couldn't be read: No such file or directory"},
        {file("large.tarnix", std::string(VPNExchange::maxSize + 1, 'x')), "The VPN file is too large."},
        {file("other.tarnix", "{\"format\":\"Tarnvik\"}"), "This is not a supported VPN file."},
        {file("version.tarnix", plain.substr(0, plain.size() - 2) + "2}"), "This VPN file version is not supported."},
    };
    for (const auto& c : cases) {
        auto import = open(c.path);
        // Busy from construction on, before the executor has run anything.
        EXPECT_TRUE(import->busy());
        executor.runAll();
        EXPECT_FALSE(import->busy()) << c.path;
        EXPECT_EQ(import->error(), c.error) << c.path;
        EXPECT_FALSE(import->encrypted());
        EXPECT_TRUE(import->definitions().empty());
    }
}

TEST_F(ImportController, AProtectedFileWaitsForItsPasswordAndTakesAnotherAfterAWrongOne) {
    // The space and the extra dot show that the name is given whole, with no suffix cut off.
    auto import = open(file("Office VPN.v2.tarnix", protectedFile()));
    EXPECT_EQ(import->fileName(), "Office VPN.v2.tarnix");
    executor.runAll();
    EXPECT_TRUE(import->encrypted());
    EXPECT_FALSE(import->busy());
    EXPECT_FALSE(import->error());
    EXPECT_TRUE(import->definitions().empty());
    EXPECT_EQ(executor.pendingDetached(), 0u) << "no decode before the password";

    import->unlock();
    executor.runAll();
    // An empty password has its own message, and the file stays locked for another try.
    EXPECT_EQ(import->error(), "Enter the password for this VPN file.");
    EXPECT_TRUE(import->encrypted());
    EXPECT_EQ(import->password(), "");

    import->setPassword("wrong");
    import->unlock();
    EXPECT_TRUE(import->busy());
    EXPECT_EQ(import->error(), "Enter the password for this VPN file.") << "the last error stays while trying";
    import->setPassword(kPassword);
    import->unlock(); // ignored: one decode runs
    // Still one decode in the queue: the second unlock added none.
    EXPECT_EQ(executor.pendingDetached(), 1u);
    executor.runAll();
    EXPECT_FALSE(import->busy());
    // The right password was set while the decode was pending, yet the result is the one for the
    // wrong password: a decode uses the password as it stood at its unlock.
    EXPECT_EQ(import->error(), "Wrong file password or damaged VPN file.");
    // The password is cleared after a failure too, so it has to be set again before the next
    // unlock.
    EXPECT_EQ(import->password(), "");
    EXPECT_TRUE(import->encrypted());

    import->setPassword(kPassword);
    import->unlock();
    executor.runAll();
    // Success clears the error, the protected state and the password together, and only then are
    // there definitions.
    EXPECT_FALSE(import->error());
    EXPECT_FALSE(import->encrypted());
    EXPECT_EQ(import->password(), "");
    ASSERT_EQ(import->definitions().size(), 1u);
    EXPECT_EQ(import->definitions()[0].draft, testing::draft("Office", "vpn.example.com"));
}

TEST_F(ImportController, AFileThatIsNotProtectedDecodesRightAfterTheRead) {
    auto import = open(file("three.mobileconfig", testing::profileWith({"First", "Second", "Third"})));
    ASSERT_TRUE(executor.runNextDetached()); // the read
    // Delivers the bytes to the main side, which queues the decode; busy must not drop between the
    // two steps.
    executor.runMain();
    EXPECT_TRUE(import->busy()) << "busy until the decode ends";
    EXPECT_FALSE(import->encrypted());
    executor.runAll();
    EXPECT_FALSE(import->busy());
    ASSERT_EQ(import->definitions().size(), 3u);
    // Definitions keep the order of the profile, and the first one is selected to begin with.
    EXPECT_EQ(import->definitions()[2].draft.name, "Third");
    EXPECT_EQ(import->selected(), 0);
    EXPECT_FALSE(import->error());
}

TEST_F(ImportController, DiscardDropsWhatTheReadOrTheUnlockStillBrings) {
    auto reading = open(file("plain.mobileconfig", testing::profileWith({"Office"})));
    reading->discard();
    // Discard ends busy at once, although the read is still in the queue.
    EXPECT_FALSE(reading->busy());
    // The read runs all the same; its result must be dropped and must not start a decode.
    executor.runAll();
    EXPECT_FALSE(reading->busy());
    EXPECT_TRUE(reading->definitions().empty()) << "no decode after a discarded read";

    auto failing = open(dir_ / "missing.tarnix");
    // A failure is dropped like a result, so no error turns up after a discard.
    failing->discard();
    executor.runAll();
    EXPECT_FALSE(failing->error());

    auto unlocking = open(file("locked.tarnix", protectedFile()));
    // The read is allowed to finish here, so the discard below meets the unlock and not the read.
    executor.runAll();
    unlocking->unlock(); // an empty password fails at once; the failure is dropped
    unlocking->discard();
    EXPECT_FALSE(unlocking->busy());
    executor.runAll();
    EXPECT_FALSE(unlocking->busy());
    EXPECT_FALSE(unlocking->error());
    EXPECT_TRUE(unlocking->encrypted()) << "left as it was";
}

} // namespace
} // namespace tarnvik
