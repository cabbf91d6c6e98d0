// The small Diffie-Hellman exchange of the UltraVNC MS-Logon security type (-6): 31-bit
// generator and modulus chosen by the server, 64-bit signed arithmetic. The viewer uses the
// client half (createInterKey, createEncryptionKey); createKeys and the prime search serve a
// server side (the test server). The private key comes from OpenSSL's generator, but 31-bit
// numbers are not cryptographically strong. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace crypto {

class DiffieHellman {
public:
    // Throws util::Error "Modulus or generator too large." when either is >= maxNum, and
    // "Modulus or generator out of range." when the modulus is below 2 or the generator below 0.
    DiffieHellman(int64_t gen, int64_t mod);
    // A server-side object without parameters; call createKeys before use.
    DiffieHellman();

    // Picks privateKey in [0, maxNum) and returns publicKey = generator^privateKey mod modulus.
    int64_t createInterKey();
    // sharedKey = interKey^privateKey mod modulus. Throws "interKey too large" for interKey >=
    // maxNum and "interKey out of range" for a negative one.
    int64_t createEncryptionKey(int64_t interKey);

    // Most significant byte first.
    static std::array<uint8_t, 8> longToBytes(int64_t number);
    // x^y mod n by square-and-multiply over the 64 bits of y, most significant first.
    // Operands must be in [0, 2^31) and n >= 1 so that every product fits in 63 bits.
    static int64_t powMod(int64_t x, int64_t y, int64_t n);
    // Uniform in [0, limit) from OpenSSL's generator; limit must be at least 1.
    int64_t randomBelow(int64_t limit);

    // Server side: two random primes below maxNum; the smaller becomes generator, the larger
    // modulus.
    void createKeys();
    int64_t generatePrime();
    // Searches upwards from start (made odd) in steps of 2, skipping multiples of 3, for at
    // most 100 candidates; 0 when none passes.
    int64_t tryToGeneratePrime(int64_t start);
    // 25 rounds with random bases in [2, n-2]; false means composite, true probably prime.
    bool millerRabin(int64_t n, int trials = 25);

    int64_t generator = 0;
    int64_t modulus = 0;
    int64_t privateKey = 0;
    int64_t publicKey = 0;
    int64_t sharedKey = 0;
    int64_t maxNum = 2147483647;  // 2^31 - 1
};

}  // namespace crypto
