/*
 * These tests pin down how configured VPN DNS settings are merged into a live DNS dictionary and
 * later taken out again. desired() adds the configured servers and match domains to whatever is
 * live, resolverDomains() cleans up a list of domain names, and restored() undoes an earlier
 * desired() by comparing three dictionaries. Nothing here touches the system: inputs and results
 * are plain dictionaries, mostly laid out in tables and compared whole, so that a lost foreign key
 * or a stray extra one fails the case.
 */
#include "routing/DNSPolicy.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

using namespace tarnvik;

namespace {

PlistArray strings(std::initializer_list<const char*> items) { return PlistArray(items.begin(), items.end()); }

// The second domain has a leading dot and a capital on purpose: the expected output is
// "Lab.example", so the dot is dropped while the spelling is kept.
const SplitDNS kCorp{{"10.0.0.53", "10.0.0.54"}, {"corp.example", ".Lab.example"}};

TEST(DNSPolicyDesired, ExactResults) {
    struct Case {
        const char* what;
        PlistDict current;
        SplitDNS config;
        PlistDict expected;
    };
    const Case cases[] = {
        {"empty live dictionary gives the three owned keys",
         {},
         kCorp,
         {{"ServerAddresses", strings({"10.0.0.53", "10.0.0.54"})},
          {"SupplementalMatchDomains", strings({"corp.example", "Lab.example"})},
          {"SupplementalMatchDomainsNoSearch", 1}}},
        {"other keys carried through, servers replaced not merged",
         {{"ServerAddresses", strings({"192.168.1.1"})},
          {"SearchDomains", strings({"home"})},
          {"DomainName", "home"},
          {"SupplementalMatchDomainsNoSearch", 0}},
         kCorp,
         {{"ServerAddresses", strings({"10.0.0.53", "10.0.0.54"})},
          {"SearchDomains", strings({"home"})},
          {"DomainName", "home"},
          {"SupplementalMatchDomains", strings({"corp.example", "Lab.example"})},
          {"SupplementalMatchDomainsNoSearch", 1}}},
        {"live domains stay in front; the live form of a domain wins",
         {{"SupplementalMatchDomains", strings({"vpn.example", "corp.example"})}},
         {{"10.0.0.53"}, {"Corp.Example", "extra.example"}},
         {{"ServerAddresses", strings({"10.0.0.53"})},
          {"SupplementalMatchDomains", strings({"vpn.example", "corp.example", "extra.example"})},
          {"SupplementalMatchDomainsNoSearch", 1}}},
        {"an exactly equal configured domain is not repeated",
         {{"SupplementalMatchDomains", strings({"corp.example"})}},
         {{"10.0.0.53"}, {"corp.example"}},
         {{"ServerAddresses", strings({"10.0.0.53"})},
          {"SupplementalMatchDomains", strings({"corp.example"})},
          {"SupplementalMatchDomainsNoSearch", 1}}},
        {"a live domain with a leading dot is normalised too",
         {{"SupplementalMatchDomains", strings({".vpn.example"})}},
         {{"10.0.0.53"}, {"vpn.example"}},
         {{"ServerAddresses", strings({"10.0.0.53"})},
          {"SupplementalMatchDomains", strings({"vpn.example"})},
          {"SupplementalMatchDomainsNoSearch", 1}}},
    };
    // Each case is run twice, the second time on its own output. A correction may meet a
    // dictionary it has already corrected, and must then add no second copy of a domain.
    for (const auto& c : cases) {
        const PlistDict result = DNSPolicy::desired(c.current, c.config);
        EXPECT_EQ(PlistValue(result), PlistValue(c.expected)) << c.what;
        // The type is asserted apart from the value, so that a 1 stored as a real number fails
        // even if the dictionary comparison accepts it as equal.
        EXPECT_TRUE(result.at("SupplementalMatchDomainsNoSearch").isInteger()) << c.what;
        EXPECT_EQ(PlistValue(DNSPolicy::desired(result, c.config)), PlistValue(result)) << "idempotent: " << c.what;
    }
}

// The server list is valid in each case, so only the domains can be the cause of the error. A
// single dot is refused because removing the leading dot leaves an empty name, and that holds for
// live and configured domains alike.
TEST(DNSPolicyDesired, ConflictingDomainSettings) {
    struct Case {
        const char* what;
        PlistDict current;
        std::vector<std::string> domains;
    };
    const Case cases[] = {
        {"live domains not an array", {{"SupplementalMatchDomains", "corp"}}, {"corp"}},
        {"live domains holding a number", {{"SupplementalMatchDomains", PlistArray{1}}}, {"corp"}},
        {"live domains holding an empty string", {{"SupplementalMatchDomains", strings({"a", ""})}}, {"corp"}},
        {"live domain of a single dot", {{"SupplementalMatchDomains", strings({"."})}}, {"corp"}},
        {"configured domain of a single dot", {}, {"."}},
    };
    for (const auto& c : cases) {
        try {
            DNSPolicy::desired(c.current, {{"10.0.0.53"}, c.domains});
            ADD_FAILURE() << "no error: " << c.what;
        } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), "Conflicting VPN DNS domain settings") << c.what;
        }
    }
}

TEST(DNSPolicyResolverDomains, NormalisesInOrder) {
    struct Case {
        std::vector<std::string> in, out;
    };
    // Just one leading dot goes, so "..corp" becomes ".corp", and a trailing dot stays. Duplicates
    // are found after that step and without regard to case, also beyond ASCII; the first spelling
    // is the one kept, so "Corp", "corp", "CORP" give "Corp".
    const Case cases[] = {
        {{}, {}},
        {{".corp"}, {"corp"}},
        {{"..corp"}, {".corp"}},
        {{"corp."}, {"corp."}},
        {{"Corp", "corp", "CORP", "lab"}, {"Corp", "lab"}},
        {{".corp", "corp"}, {"corp"}},
        {{"ÄBC.example", "äbc.example"}, {"ÄBC.example"}},
    };
    for (const auto& c : cases) EXPECT_EQ(DNSPolicy::resolverDomains(c.in), c.out);
    // One bad name fails the whole list, even after a good one.
    EXPECT_THROW(DNSPolicy::resolverDomains({"corp", "."}), HelperError);
}

TEST(DNSPolicyRestored, PutsBackOnlyUnchangedOwnedFields) {
    const PlistDict original{{"ServerAddresses", strings({"192.168.1.1"})}, {"DomainName", "home"}};
    const PlistDict applied{{"ServerAddresses", strings({"10.0.0.53"})},
                            {"DomainName", "home"},
                            {"SupplementalMatchDomains", strings({"corp"})},
                            {"SupplementalMatchDomainsNoSearch", 1}};
    struct Case {
        const char* what;
        PlistDict current;
        PlistDict expected;
    };
    const Case cases[] = {
        {"unchanged since applied: earlier values back, fields absent before removed",
         applied,
         original},
        {"a field changed by somebody else stays as found",
         {{"ServerAddresses", strings({"172.16.0.1"})},
          {"DomainName", "home"},
          {"SupplementalMatchDomains", strings({"corp"})},
          {"SupplementalMatchDomainsNoSearch", 1}},
         {{"ServerAddresses", strings({"172.16.0.1"})}, {"DomainName", "home"}}},
        {"numerically equal values count as unchanged; foreign keys kept",
         {{"ServerAddresses", strings({"10.0.0.53"})},
          {"DomainName", "other"},
          {"SupplementalMatchDomains", strings({"corp"})},
          {"SupplementalMatchDomainsNoSearch", 1.0}},
         {{"ServerAddresses", strings({"192.168.1.1"})}, {"DomainName", "other"}}},
        {"an owned field removed by somebody else stays removed",
         {{"ServerAddresses", strings({"10.0.0.53"})}, {"SupplementalMatchDomainsNoSearch", 1}},
         {{"ServerAddresses", strings({"192.168.1.1"})}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlistValue(DNSPolicy::restored(c.current, original, applied)), PlistValue(c.expected)) << c.what;

    // A field somebody added where neither dictionary had it differs from "absent" and stays.
    EXPECT_EQ(PlistValue(DNSPolicy::restored({{"ServerAddresses", strings({"1.1.1.1"})}}, {}, {})),
              PlistValue(PlistDict{{"ServerAddresses", strings({"1.1.1.1"})}}));
}

} // namespace
