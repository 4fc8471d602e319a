/*
 * Checks how JSON inventory text becomes typed values through Inventory::decode, and which texts
 * it refuses. Two builders supply a complete, valid document; the decoding tests change a copy of
 * it, dump it to text and decode that text, so a failure points at the changed field. The last two
 * tests fill their values directly in C++ and check when configuring is allowed and how binding
 * fields become a one-subnet configuration.
 */
#include "app/client/Inventory.h"
#include "platform/PlatformError.h"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

nlohmann::json vpn() {
    return {{"id", "service:6C8E1D4A-1111-2222-3333-444455556666"},
            {"name", "Office"},
            {"serviceID", "6C8E1D4A-1111-2222-3333-444455556666"},
            {"server", "vpn.example.com"},
            {"supported", true},
            {"protocol", "Cisco IPsec"},
            {"binding", {{"serviceIdentifier", "6C8E1D4A-1111-2222-3333-444455556666"}}}};
}

// running is false while installed and enabled are true, so a decoder that mixed running up with
// either of them would fail the first test. The extra brace level around the connection and the
// subnet turns each object into a one-element array.
nlohmann::json document() {
    return {{"vpns", {vpn()}},
            {"installed", true},
            {"enabled", true},
            {"running", false},
            {"needsUpdate", true},
            {"metadataUpdateOnly", true},
            {"configuration",
             {{"connections",
               {{{"configuration",
                  {{"profileIdentifier", "com.example.vpn"},
                   {"vpnPayloadUUID", "A1B2C3D4-0000-1111-2222-333344445555"},
                   {"nativeServiceIdentifier", nullptr},
                   {"protectedSubnets", {{{"address", "10.0.0.0"}, {"mask", "255.0.0.0"}}}},
                   {"dns", {{"serverAddresses", {"10.0.0.53"}}, {"matchDomains", {"corp"}}}}}},
                 {"enabled", true}}}}}}};
}

TEST(Inventory, DecodesTheDocument) {
    nlohmann::json doc = document();
    // Keys the decoder does not know must be ignored, both at the top level and inside a VPN
    // record.
    doc["unknown"] = 5;
    doc["vpns"][0]["extra"] = "ignored";
    Inventory inventory = Inventory::decode(doc.dump());
    ASSERT_EQ(inventory.vpns.size(), 1u);
    const VPNRecord& record = inventory.vpns[0];
    EXPECT_EQ(record.name, "Office");
    EXPECT_EQ(record.server, "vpn.example.com");
    EXPECT_TRUE(record.supported);
    EXPECT_EQ(record.binding.serviceIdentifier, "6C8E1D4A-1111-2222-3333-444455556666");
    EXPECT_FALSE(record.binding.profileIdentifier);
    EXPECT_TRUE(inventory.installed && inventory.enabled && !inventory.running);
    ASSERT_TRUE(inventory.configuration);
    ASSERT_EQ(inventory.configuration->connections.size(), 1u);
    const Configuration& config = inventory.configuration->connections[0].configuration;
    // The profile form of a binding is "profile:", the profile identifier, a colon and the payload
    // UUID. The null nativeServiceIdentifier in the document reads back as an empty optional.
    EXPECT_EQ(config.binding(), "profile:com.example.vpn:A1B2C3D4-0000-1111-2222-333344445555");
    EXPECT_FALSE(config.nativeServiceIdentifier);
    ASSERT_TRUE(config.dns);
    EXPECT_EQ(config.dns->matchDomains, std::vector<std::string>{"corp"});
}

TEST(Inventory, AbsentConfiguration) {
    nlohmann::json doc = document();
    // A null configuration and a missing one both decode to an empty optional; a configuration of
    // another type is an error, as the text case further down shows.
    doc["configuration"] = nullptr;
    EXPECT_FALSE(Inventory::decode(doc.dump()).configuration);
    doc.erase("configuration");
    EXPECT_FALSE(Inventory::decode(doc.dump()).configuration);
}

TEST(Inventory, BindingShapes) {
    nlohmann::json doc = document();
    // No binding field is required: an empty object gives the default value.
    doc["vpns"][0]["binding"] = nlohmann::json::object();
    EXPECT_EQ(Inventory::decode(doc.dump()).vpns[0].binding, BindingFields{});
    doc["vpns"][0]["binding"] = {{"profileIdentifier", "p"}, {"vpnPayloadUUID", "U"},
                                 {"nativeServiceIdentifier", "S"}, {"serviceIdentifier", nullptr}};
    BindingFields binding = Inventory::decode(doc.dump()).vpns[0].binding;
    // The braces follow the field order, in which serviceIdentifier is third. Its JSON null
    // becomes nullopt, and toJSON then leaves the key out instead of writing null.
    EXPECT_EQ(binding, (BindingFields{"p", "U", std::nullopt, "S"}));
    EXPECT_EQ(binding.toJSON(), (nlohmann::json{{"profileIdentifier", "p"}, {"vpnPayloadUUID", "U"},
                                                {"nativeServiceIdentifier", "S"}}));
}

TEST(Inventory, BrokenDocumentsFail) {
    std::vector<std::pair<std::string, nlohmann::json>> cases;
    // Starts from a fresh document on each call, so one case's missing key cannot leak into the
    // next.
    auto without = [](const char* key) {
        nlohmann::json doc = document();
        doc.erase(key);
        return doc;
    };
    cases.emplace_back("no metadataUpdateOnly", without("metadataUpdateOnly"));
    cases.emplace_back("no vpns", without("vpns"));
    nlohmann::json doc = document();
    doc["running"] = nullptr;
    cases.emplace_back("null running", doc);
    doc = document();
    // The number 1 is not accepted as true.
    doc["installed"] = 1;
    cases.emplace_back("number for Boolean", doc);
    doc = document();
    doc["vpns"][0].erase("server");
    cases.emplace_back("vpn without server", doc);
    doc = document();
    doc["vpns"][0]["binding"]["serviceIdentifier"] = 7;
    cases.emplace_back("binding number", doc);
    doc = document();
    doc["configuration"] = "text";
    cases.emplace_back("configuration text", doc);
    doc = document();
    doc["configuration"]["connections"][0].erase("enabled");
    cases.emplace_back("setting without enabled", doc);
    doc = document();
    doc["configuration"]["connections"][0]["configuration"]["protectedSubnets"][0]["mask"] = 8;
    cases.emplace_back("mask number", doc);
    doc = document();
    // One bad entry fails the whole document; the valid VPN beside it is not returned alone.
    doc["vpns"] = {vpn(), nullptr};
    cases.emplace_back("null vpn", doc);
    for (const auto& [name, bad] : cases) EXPECT_THROW(Inventory::decode(bad.dump()), PlatformError) << name;
    // Text that is cut off and a top level that is not an object must also surface as
    // PlatformError, not as an exception of the JSON library.
    EXPECT_THROW(Inventory::decode("{\"vpns\": ["), PlatformError);
    EXPECT_THROW(Inventory::decode("[]"), PlatformError);
}

TEST(Inventory, CanConfigure) {
    // The rows amount to installed && (!needsUpdate || metadataOnly): an installed helper with a
    // pending update may be configured only if that update concerns metadata alone.
    struct Case {
        bool installed, needsUpdate, metadataOnly, expected;
    } cases[] = {
        {false, false, false, false}, {false, true, true, false}, {true, false, false, true},
        {true, true, true, true},     {true, true, false, false},
    };
    for (const auto& c : cases) {
        Inventory inventory;
        inventory.installed = c.installed;
        inventory.needsUpdate = c.needsUpdate;
        inventory.metadataUpdateOnly = c.metadataOnly;
        EXPECT_EQ(inventory.canConfigure(), c.expected);
    }
}

TEST(BindingFields, ConfigurationForOneSubnet) {
    BindingFields binding{"com.example.vpn", "A1B2C3D4-0000-1111-2222-333344445555", std::nullopt,
                          "6C8E1D4A-1111-2222-3333-444455556666"};
    SplitDNS dns{{"10.0.0.53"}, {"corp"}};
    Configuration config = binding.configuration({"10.0.0.0", "255.0.0.0"}, dns);
    EXPECT_EQ(config.profileIdentifier, binding.profileIdentifier);
    EXPECT_EQ(config.nativeServiceIdentifier, binding.nativeServiceIdentifier);
    // The binding holds no serviceIdentifier, and none may be made up from the native one.
    EXPECT_FALSE(config.serviceIdentifier);
    EXPECT_EQ(config.protectedSubnets, (std::vector<Subnet>{{"10.0.0.0", "255.0.0.0"}}));
    EXPECT_EQ(config.dns, dns);
    EXPECT_NO_THROW(config.validate());
}

} // namespace
} // namespace tarnvik
