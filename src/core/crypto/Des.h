// DES (FIPS 46-3) on single 8-byte blocks, and the key convention of VNC authentication
// (RFC 6143 §7.2.2), where DES answers the server's 16-byte challenge. Only the VNC security
// type uses it; single DES is not a safe cipher for anything else. A Des object is immutable
// after construction and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace crypto {

class Des {
public:
    // key: 8 bytes in FIPS 46 bit order (bit 1 = top bit of byte 0); parity bits are ignored.
    explicit Des(const std::array<uint8_t, 8>& key);

    // in and out point at 8 bytes and may be the same.
    void encryptBlock(const uint8_t* in, uint8_t* out) const;
    void decryptBlock(const uint8_t* in, uint8_t* out) const;

private:
    void crypt(const uint8_t* in, uint8_t* out, bool decrypt) const;

    std::array<uint64_t, 16> m_subKeys{};  // 48-bit round keys, right-aligned
};

// The DES key VNC authentication derives from a password: its first 8 bytes (the password is
// UTF-8; shorter ones are zero-padded), each byte with its bit order mirrored.
std::array<uint8_t, 8> vncAuthKey(std::string_view password);

// The 16-byte response to a VNC authentication challenge: both 8-byte halves encrypted in ECB
// with vncAuthKey(password). Throws util::Error "VNC challenge must be 16 bytes" for another
// length.
std::vector<uint8_t> vncAuthResponse(const std::vector<uint8_t>& challenge,
                                     std::string_view password);

}  // namespace crypto
