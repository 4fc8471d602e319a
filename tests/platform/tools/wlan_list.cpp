// Prints the saved networks as the user running it gets them: one line per interface, its name and
// each network's SSID in hex ("-" withheld), "no configuration" without one; "no list" (status 1)
// without any.

#include "platform/WLAN.h"

#include <cstdio>
#include <iostream>

int main() {
    const auto list = tarnvik::platform::wlan::sharedClient()->interfaces();
    if (!list) {
        std::cout << "no list" << std::endl;
        return 1;
    }
    for (const auto& interface : *list) {
        std::cout << interface.name;
        if (!interface.configuration) std::cout << " no configuration";
        else
            for (const auto& network : interface.configuration->networkProfiles) {
                std::string hex;
                if (network.ssidData)
                    for (unsigned char c : *network.ssidData) {
                        char digits[3];
                        std::snprintf(digits, sizeof digits, "%02x", c);
                        hex += digits;
                    }
                std::cout << " " << (!network.ssidData ? "-" : hex.empty() ? "\"\"" : hex);
            }
        std::cout << "\n";
    }
    return 0;
}
