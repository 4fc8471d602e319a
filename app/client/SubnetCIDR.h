#pragma once
// CIDR text of a protected subnet, for the VPN editor.

#include "routing/Configuration.h"

#include <string>
#include <string_view>

namespace tarnvik {

// The address as written, "/", and the number of one bits of the mask: 10.0.0.0/8.
std::string cidr(const Subnet& subnet);

// A typed "a.b.c.d/p" (blank and line breaks around it allowed) as a canonical subnet; throws
// HelperError "Enter an IPv4 subnet such as 192.168.205.0/24." for text of another shape and
// "Use the network address, for example 192.168.205.0/24, rather than a host address." for an
// address with host bits.
Subnet parseCIDR(std::string_view text);

} // namespace tarnvik
