#pragma once
// Shared by the import and export tests: drafts, files to import and a save panel the test answers.

#include "app_authoring/AuthoringTesting.h"
#include "app/authoring/VPNExchange.h"
#include "app/settings/VPNSavePanel.h"
#include "platform/PlistCodec.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::testing {

// The authoring tests' complete draft under another name and server.
inline VPNCreationDraft draft(const std::string& name, const std::string& server) {
    VPNCreationDraft d = officeDraft();
    d.name = name;
    d.server = server;
    return d;
}

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A configuration profile with one Cisco IPsec payload per name, each on its own server.
inline std::string profileWith(const std::vector<std::string>& names) {
    PlistArray payloads;
    int n = 0;
    for (const std::string& name : names) {
        const std::string number = std::to_string(++n);
        PlistDict ipsec;
        ipsec["RemoteAddress"] = "vpn" + number + ".example.com";
        ipsec["AuthenticationMethod"] = "SharedSecret";
        ipsec["XAuthEnabled"] = 1;
        ipsec["LocalIdentifier"] = "staff";
        ipsec["XAuthName"] = "ada";
        PlistDict payload;
        payload["PayloadType"] = "com.apple.vpn.managed";
        payload["PayloadIdentifier"] = "com.example.vpn." + number;
        payload["PayloadUUID"] = "A1B2C3D4-0000-1111-2222-33334444555" + number;
        payload["UserDefinedName"] = name;
        payload["VPNType"] = "IPSec";
        payload["IPSec"] = std::move(ipsec);
        payloads.emplace_back(std::move(payload));
    }
    return plist::toXML(PlistValue(PlistDict{{"PayloadType", "Configuration"},
                                             {"PayloadIdentifier", "com.example"},
                                             {"PayloadContent", std::move(payloads)}}));
}

// The save panel of a test: it records what it was asked and answers when the test says so.
class FakeSavePanel final : public VPNSavePanel {
public:
    QWidget* window = nullptr;
    struct Shown {
        QWidget* window;
        Request request;
        Completion completion;
    };
    std::vector<Shown> shown;

    QWidget* keyWindow() override { return window; }
    void begin(QWidget* on, const Request& request, Completion completion) override {
        shown.push_back({on, request, std::move(completion)});
    }
    void answer(std::optional<std::filesystem::path> file) {
        Completion completion = shown.back().completion;
        completion(std::move(file));
    }
};

} // namespace tarnvik::testing
