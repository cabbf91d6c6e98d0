/*
 * Runs a Diffie-Hellman exchange in 64-bit integers, with values below 2^31 so that products fit.
 * Generator and modulus come from the constructor or from createKeys. createInterKey then stores a
 * random exponent and returns the public value for the peer, and createEncryptionKey raises the
 * peer's value to that stored exponent. The prime search behind createKeys uses the same powMod
 * and randomBelow.
 */
#include "core/crypto/DiffieHellman.h"

#include "core/crypto/Random.h"
#include "core/util/Errors.h"

namespace crypto {

DiffieHellman::DiffieHellman(int64_t gen, int64_t mod) : DiffieHellman() {
    if (gen >= maxNum || mod >= maxNum) {
        throw util::Error("Modulus or generator too large.");
    }
    // A modulus of 0 would divide by zero; negative values break the 63-bit product bound.
    if (gen < 0 || mod < 2) throw util::Error("Modulus or generator out of range.");
    generator = gen;
    modulus = mod;
}

DiffieHellman::DiffieHellman() = default;

int64_t DiffieHellman::createInterKey() {
    privateKey = randomBelow(maxNum);
    publicKey = powMod(generator, privateKey, modulus);
    return publicKey;
}

int64_t DiffieHellman::createEncryptionKey(int64_t interKey) {
    if (interKey >= maxNum) throw util::Error("interKey too large");
    if (interKey < 0) throw util::Error("interKey out of range");
    // Needs the exponent stored by createInterKey: while privateKey is still 0, the result is 1
    // for every interKey.
    sharedKey = powMod(interKey, privateKey, modulus);
    return sharedKey;
}

std::array<uint8_t, 8> DiffieHellman::longToBytes(int64_t number) {
    std::array<uint8_t, 8> out{};
    auto value = static_cast<uint64_t>(number);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return out;
}

int64_t DiffieHellman::powMod(int64_t x, int64_t y, int64_t n) {
    int64_t result = 1;
    for (int bit = 63; bit >= 0; --bit) {
        // Leading zero bits just square 1. For 3^5 mod 7 the bits 101 give 3, then 9 % 7 = 2, then
        // 4 * 3 % 7 = 5.
        result = result * result % n;
        if ((static_cast<uint64_t>(y) >> bit) & 1) result = result * x % n;
    }
    return result;
}

int64_t DiffieHellman::randomBelow(int64_t limit) {
    return static_cast<int64_t>(crypto::randomBelow(static_cast<uint64_t>(limit)));
}

void DiffieHellman::createKeys() {
    int64_t a = generatePrime();
    int64_t b = generatePrime();
    while (a == b) b = generatePrime();
    generator = a < b ? a : b;
    modulus = a < b ? b : a;
}

int64_t DiffieHellman::generatePrime() {
    for (;;) {
        const int64_t prime = tryToGeneratePrime(randomBelow(maxNum));
        if (prime != 0) return prime;
    }
}

int64_t DiffieHellman::tryToGeneratePrime(int64_t start) {
    // A start of maxNum - 1 becomes maxNum, so the loop is skipped and generatePrime draws again.
    int64_t candidate = start | 1;
    for (int step = 0; step < 100 && candidate < maxNum; ++step, candidate += 2) {
        if (candidate % 3 == 0) continue;
        if (millerRabin(candidate)) return candidate;
    }
    return 0;
}

bool DiffieHellman::millerRabin(int64_t n, int trials) {
    if (n < 2) return false;
    if (n < 4) return true;  // 2 and 3
    if (n % 2 == 0) return false;
    // Splits n - 1 into d * 2^s with d odd: 13 gives d = 3, s = 2. Base 2 then yields 8, whose
    // square is 12 = n - 1 (mod 13), so that round passes.
    int64_t d = n - 1;
    int s = 0;
    while (d % 2 == 0) {
        d /= 2;
        ++s;
    }
    for (int trial = 0; trial < trials; ++trial) {
        const int64_t base = 2 + randomBelow(n - 3);  // [2, n-2]
        int64_t x = powMod(base, d, n);
        if (x == 1 || x == n - 1) continue;
        bool witness = true;
        for (int r = 1; r < s && witness; ++r) {
            x = x * x % n;
            if (x == n - 1) witness = false;
        }
        if (witness) return false;
    }
    return true;
}

}  // namespace crypto
