// DeliveryDigest: the fingerprint by which the host recognises the same delivered bytes again,
// the SHA-256 of the bytes as 64 lower-case hexadecimal digits (nettle's implementation).
// A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace cvb {

std::string DeliveryDigest(std::string_view bytes);

}  // namespace cvb
