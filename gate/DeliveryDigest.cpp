/*
 * Hashes the whole input in one pass and spells the digest out in hex, keeping nothing between
 * calls.
 */
#include "gate/DeliveryDigest.h"

#include <nettle/sha2.h>

#include <cstdint>

namespace cvb {

std::string DeliveryDigest(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof digest);
    for (const uint8_t byte : digest) {
        // High half first, and a leading zero stays: 0x05 gives "05".
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

}  // namespace cvb
