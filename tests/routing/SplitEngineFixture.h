/*
 * Sets up what the split engine tests share: an in-memory dynamic store, a queue whose virtual
 * time moves only when a test advances it, and a journal path in a fresh temporary directory. The
 * engine reaches the store through the fault-injecting wrapper and its journal through files,
 * while the test's own reads and writes use a session on the bare memory store, so injected faults
 * strike the engine alone. A test seeds the store, makes an engine, runs the queue, then compares
 * the store, the journal and the collected report lines.
 */
#pragma once
// A split engine on an in-memory store, a manual queue with virtual time and a private journal
// directory, with the store seeded as macOS leaves a connected IPsec VPN.

#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"
#include "platform/DynamicStoreFaults.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/JournalFileSystem.h"
#include "routing/SplitEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnvik {
// Readable failures: values print as XML.
inline void PrintTo(const PlistValue& value, std::ostream* out) {
    // Runs while an assertion failure is being printed, so a PlatformError from the encoder must
    // not escape and hide the mismatch itself.
    try {
        *out << plist::toXML(value);
    } catch (const PlatformError&) {
        *out << "(unprintable value)";
    }
}
} // namespace tarnvik

namespace tarnvik::testing {

inline PlistArray strings(std::initializer_list<const char*> items) { return PlistArray(items.begin(), items.end()); }

// Journal files that fail when told to, around the real file system.
class FaultInjectingFiles final : public JournalFileSystem {
public:
    // Called before each replace or remove; true fails it.
    std::function<bool()> failMutation;

    bool exists(const std::string& path) override { return real_->exists(path); }
    std::string readTrusted(const std::string& path) override { return real_->readTrusted(path); }
    void requireTrusted(const std::string& path) override { real_->requireTrusted(path); }
    // The check comes before the real call, so an injected failure leaves the file on disk as it
    // was.
    void replace(const std::string& path, const std::string& bytes) override {
        check();
        real_->replace(path, bytes);
    }
    void remove(const std::string& path) override {
        check();
        real_->remove(path);
    }

private:
    void check() {
        // An unset callback means no faults. It is asked once per mutation, which lets a counting
        // callback stay in step with the file operations.
        if (failMutation && failMutation()) throw PlatformError("Injected file failure");
    }
    std::shared_ptr<JournalFileSystem> real_ = JournalFileSystem::real();
};

class SplitEngineTest : public ::testing::Test {
protected:
    static constexpr const char* kService = "9D1B3C2A-6F7E-4A5B-8C9D-0E1F2A3B4C5D";
    static constexpr const char* kUplink = "0A0B0C0D-1111-4222-8333-444455556666";

    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so this must be a writable array. It creates the
        // directory with mode 0700, which matters because the engine refuses to save into one that
        // others can write to.
        char pattern[] = "/tmp/tarnvik-engine-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        files = std::make_shared<FaultInjectingFiles>();
        queue = platform::ManualQueue::create("routing");
        freshStore();
    }

    // Renews the store and the writer only; queue, files, reports and directory stay. Call it
    // before makeEngine(), which hands over whatever store is current.
    void freshStore() {
        memory = platform::makeMemoryDynamicStore();
        faults = std::make_shared<platform::FaultInjectingDynamicStore>(memory);
        writer = memory->open("test writer");
        ASSERT_TRUE(writer);
    }

    void TearDown() override { std::filesystem::remove_all(directory); }

    static std::string ipv4Key(const std::string& id = kService) { return "State:/Network/Service/" + id + "/IPv4"; }
    static std::string dnsKey(const std::string& id = kService) { return "State:/Network/Service/" + id + "/DNS"; }
    static std::string ipsecKey(const std::string& id = kService) { return "State:/Network/Service/" + id + "/IPSec"; }
    // The interface type lives under Setup:, apart from the State: keys, so a test can remove a
    // VPN's IPv4 state and still have its service matched.
    static std::string interfaceKey(const std::string& id = kService) {
        return "Setup:/Network/Service/" + id + "/Interface";
    }

    static Configuration config() {
        Configuration c;
        c.serviceIdentifier = kService;
        c.protectedSubnets = {{"10.8.0.0", "255.255.0.0"}, {"172.20.0.0", "255.255.0.0"}};
        c.dns = SplitDNS{{"10.8.0.53"}, {"corp.example", "lab.example"}};
        return c;
    }

    static PlistDict seedIPv4() {
        return {{"InterfaceName", "utun4"},
                {"Addresses", strings({"10.8.0.2"})},
                {"Router", "10.8.0.2"},
                {"ServerAddress", "203.0.113.7"}};
    }
    static PlistDict seedDNS() {
        return {{"ServerAddresses", strings({"10.8.0.1"})}, {"SearchDomains", strings({"home.example"})}};
    }

    // A connected IPsec VPN and a local network that does not overlap it.
    void seed() {
        set(interfaceKey(), PlistDict{{"Type", "IPSec"}});
        set(ipsecKey(), PlistDict{{"Status", 6}});
        set(ipv4Key(), seedIPv4());
        set(dnsKey(), seedDNS());
        set(ipv4Key(kUplink), PlistDict{{"InterfaceName", "en0"},
                                        {"Addresses", strings({"192.168.1.10"})},
                                        {"SubnetMasks", strings({"255.255.255.0"})}});
    }

    // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
    // test body carries on.
    void set(const std::string& key, PlistValue value) { ASSERT_TRUE(writer->setValue(key, value)); }
    void remove(const std::string& key) { ASSERT_TRUE(writer->removeValue(key)); }
    std::optional<PlistValue> get(const std::string& key) { return writer->copyValue(key); }

    // The pattern "." matches any non-empty key, so this is a snapshot of the whole store. A
    // failed listing gives an empty dictionary.
    PlistDict contents() {
        PlistDict all;
        for (const auto& key : writer->copyKeyList(".").value_or(std::vector<std::string>{}))
            if (auto v = writer->copyValue(key)) all.emplace(key, *v);
        return all;
    }

    std::string journal() const { return (directory / ("service-" + std::string(kService) + ".plist")).string(); }

    // The report callback captures the fixture, so the engine must not outlive the test. Queue,
    // store and files are the ones current at the call.
    std::shared_ptr<SplitEngine> makeEngine(Configuration c = config()) {
        return SplitEngine::create(std::move(c), journal(), queue, [this](const std::string& line) { reports.push_back(line); },
                                   {faults, files});
    }

    std::filesystem::path directory;
    std::shared_ptr<platform::DynamicStore> memory;
    std::shared_ptr<platform::FaultInjectingDynamicStore> faults;
    std::shared_ptr<FaultInjectingFiles> files;
    std::shared_ptr<platform::ManualQueue> queue;
    std::shared_ptr<platform::DynamicStoreSession> writer;
    std::vector<std::string> reports;
};

} // namespace tarnvik::testing
