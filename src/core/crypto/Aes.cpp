/*
 * Provides the portable AES transform, the key schedule and the block-cipher modes built on them.
 * Lookup tables are computed at compile time. An Aes object expands its key once, into words for
 * the table path and bytes for the AES-NI path, and m_hardware then picks the path for each block
 * call. Each mode object owns one Aes, and all but ECB also keep chaining state that advances with
 * their calls, so a stream must be fed in order. CFB, OFB and CTR run the forward cipher in both
 * directions; only ECB and CBC need the inverse one.
 */
#include "core/crypto/Aes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/util/Errors.h"

namespace crypto {

namespace {

using RoundKey = std::array<uint32_t, 4>;

// Doubles x in the AES field. When bit 7 is shifted out, the xor with 0x1b reduces the result back
// to eight bits: 0x40 gives 0x80, and 0x80 gives 0x1b.
constexpr uint8_t xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0x00));
}

// Multiplies by shift and add: each set bit of b adds (xors) the matching doubling of a. For
// example gmul(0x80, 3) is 0x80 ^ 0x1b = 0x9b.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b != 0; b >>= 1, a = xtime(a)) {
        if ((b & 1) != 0) product ^= a;
    }
    return product;
}

// The shift happens in int, so the cast is needed to drop the bits above the low eight.
constexpr uint8_t rotl8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The n == 0 case is kept apart because shifting a 32-bit value by 32 is undefined; makeTables
// relies on it for k = 0.
constexpr uint32_t rotr32(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

// b0 becomes the most significant byte. The bytes are widened to uint32_t before shifting, since a
// byte of 0x80 or more shifted left by 24 would not fit a signed int.
constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

// S-box, inverse S-box and the combined SubBytes/MixColumns tables of the table-driven
// implementation (FIPS 197 §5; Daemen and Rijmen, "AES Proposal: Rijndael", §5.2). Computed at
// compile time from the field arithmetic rather than typed in, so a wrong digit cannot hide.
struct Tables {
    std::array<uint8_t, 256> sbox{};
    // Inverse permutation of sbox: invSbox[sbox[v]] == v for each byte v.
    std::array<uint8_t, 256> invSbox{};
    std::array<std::array<uint32_t, 256>, 4> te{};  // te[k] = te[0] rotated right by 8k bits
    // Decryption counterpart of te: inverse S-box and InvMixColumns combined, with the same
    // rotation by 8k bits.
    std::array<std::array<uint32_t, 256>, 4> td{};
    // Round constants as single bytes. Ten suffice: a 16-byte key needs the most, with i / nk
    // running from 1 to 10 in the key expansion.
    std::array<uint8_t, 10> rcon{};
};

constexpr Tables makeTables() {
    Tables t;
    // Powers of the generator 3 give the logarithms used for the multiplicative inverse.
    std::array<uint8_t, 256> exp{};
    // log[0] is never set to a logarithm, because zero is not a power of 3; the lookup below
    // handles zero separately.
    std::array<uint8_t, 256> log{};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        // x ^ xtime(x) is x times 3. The powers of 3 run through all 255 non-zero bytes before
        // repeating, so this loop fills log for each of them.
        x = static_cast<uint8_t>(x ^ xtime(x));
    }
    for (int v = 0; v < 256; ++v) {
        // The inverse of 3^k is 3^(255-k). The modulo matters for v = 1, whose logarithm is 0: it
        // selects exp[0] = 1 rather than exp[255], which the loop above never fills. Zero has no
        // inverse and is mapped to 0.
        const uint8_t inv = v == 0 ? 0 : exp[(255 - log[v]) % 255];
        // Affine step of the S-box. For v = 0 the rotations are all zero and only the constant
        // remains, so sbox[0] is 0x63.
        const uint8_t s = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                               rotl8(inv, 4) ^ 0x63);
        t.sbox[v] = s;
        t.invSbox[s] = static_cast<uint8_t>(v);
    }
    // This needs a second pass: the first fills invSbox in the order of the S-box outputs, so it
    // is complete only when that loop has ended.
    for (int v = 0; v < 256; ++v) {
        const uint8_t s = t.sbox[v];
        const uint8_t i = t.invSbox[v];
        // One state byte's contribution to a whole output column, using the MixColumns factors 2,
        // 1, 1, 3. For v = 0, s is 0x63 and the word is 0xc66363a5.
        const uint32_t te0 = word(gmul(s, 2), s, s, gmul(s, 3));
        const uint32_t td0 = word(gmul(i, 14), gmul(i, 9), gmul(i, 13), gmul(i, 11));
        // A byte from row k meets the same factors moved down by k places, which is a rotation of
        // the word by k bytes.
        for (int k = 0; k < 4; ++k) {
            t.te[k][v] = rotr32(te0, 8 * k);
            t.td[k][v] = rotr32(td0, 8 * k);
        }
    }
    uint8_t r = 1;
    // Successive doublings from 1: 1, 2, 4 and so on to 0x80, then 0x1b and 0x36 through the
    // reduction in xtime.
    for (uint8_t& c : t.rcon) {
        c = r;
        r = xtime(r);
    }
    return t;
}

constexpr Tables kT = makeTables();

inline uint8_t byteOf(uint32_t w, int shift) { return static_cast<uint8_t>(w >> shift); }

// Assembles the word byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p.
inline uint32_t loadBe(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }

inline void storeBe(uint32_t w, uint8_t* p) {
    p[0] = byteOf(w, 24);
    p[1] = byteOf(w, 16);
    p[2] = byteOf(w, 8);
    p[3] = byteOf(w, 0);
}

// Applies the S-box to the four bytes independently and keeps their positions; used by the key
// expansion only.
uint32_t subWord(uint32_t w) {
    return word(kT.sbox[byteOf(w, 24)], kT.sbox[byteOf(w, 16)], kT.sbox[byteOf(w, 8)],
                kT.sbox[byteOf(w, 0)]);
}

// Applies InvMixColumns to one round-key word: each td table yields the product of one byte with
// its matrix column, and the xor adds up the four.
uint32_t invMixColumn(uint32_t w) {
    // td already contains the inverse S-box; applying the S-box first cancels it.
    return kT.td[0][kT.sbox[byteOf(w, 24)]] ^ kT.td[1][kT.sbox[byteOf(w, 16)]] ^
           kT.td[2][kT.sbox[byteOf(w, 8)]] ^ kT.td[3][kT.sbox[byteOf(w, 0)]];
}

// The state is held as four column words, row 0 in the top byte. rk must hold rounds + 1 keys. The
// input is fully loaded before the first store, so in and out may be the same block.
void tableEncrypt(const RoundKey* rk, int rounds, const uint8_t* in, uint8_t* out) {
    const auto& te = kT.te;
    uint32_t s0 = loadBe(in) ^ rk[0][0];
    uint32_t s1 = loadBe(in + 4) ^ rk[0][1];
    uint32_t s2 = loadBe(in + 8) ^ rk[0][2];
    uint32_t s3 = loadBe(in + 12) ^ rk[0][3];
    for (int r = 1; r < rounds; ++r) {
        // The choice of source words performs ShiftRows: output column j takes row r from column
        // (j + r) mod 4, so t0 reads s0, s1, s2, s3 and t1 reads s1, s2, s3, s0.
        const uint32_t t0 = te[0][byteOf(s0, 24)] ^ te[1][byteOf(s1, 16)] ^ te[2][byteOf(s2, 8)] ^
                            te[3][byteOf(s3, 0)] ^ rk[r][0];
        const uint32_t t1 = te[0][byteOf(s1, 24)] ^ te[1][byteOf(s2, 16)] ^ te[2][byteOf(s3, 8)] ^
                            te[3][byteOf(s0, 0)] ^ rk[r][1];
        const uint32_t t2 = te[0][byteOf(s2, 24)] ^ te[1][byteOf(s3, 16)] ^ te[2][byteOf(s0, 8)] ^
                            te[3][byteOf(s1, 0)] ^ rk[r][2];
        const uint32_t t3 = te[0][byteOf(s3, 24)] ^ te[1][byteOf(s0, 16)] ^ te[2][byteOf(s1, 8)] ^
                            te[3][byteOf(s2, 0)] ^ rk[r][3];
        // The state is replaced only after all four new columns are computed, since each of them
        // reads all four old ones.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no MixColumns, so it uses the plain S-box instead of te, with the same
    // row selection.
    const auto& S = kT.sbox;
    const RoundKey& last = rk[rounds];
    storeBe(
        word(S[byteOf(s0, 24)], S[byteOf(s1, 16)], S[byteOf(s2, 8)], S[byteOf(s3, 0)]) ^ last[0],
        out);
    storeBe(
        word(S[byteOf(s1, 24)], S[byteOf(s2, 16)], S[byteOf(s3, 8)], S[byteOf(s0, 0)]) ^ last[1],
        out + 4);
    storeBe(
        word(S[byteOf(s2, 24)], S[byteOf(s3, 16)], S[byteOf(s0, 8)], S[byteOf(s1, 0)]) ^ last[2],
        out + 8);
    storeBe(
        word(S[byteOf(s3, 24)], S[byteOf(s0, 16)], S[byteOf(s1, 8)], S[byteOf(s2, 0)]) ^ last[3],
        out + 12);
}

// Equivalent inverse cipher (FIPS 197 §5.3.5): same structure as encryption with the inverse
// tables and rows shifted the other way.
void tableDecrypt(const RoundKey* rk, int rounds, const uint8_t* in, uint8_t* out) {
    const auto& td = kT.td;
    uint32_t s0 = loadBe(in) ^ rk[0][0];
    uint32_t s1 = loadBe(in + 4) ^ rk[0][1];
    uint32_t s2 = loadBe(in + 8) ^ rk[0][2];
    uint32_t s3 = loadBe(in + 12) ^ rk[0][3];
    for (int r = 1; r < rounds; ++r) {
        // Output column j takes row r from column (j - r) mod 4, so t0 reads s0, s3, s2, s1. The
        // round key can be added after the combined lookup because the constructor has already
        // passed the inner keys through InvMixColumns.
        const uint32_t t0 = td[0][byteOf(s0, 24)] ^ td[1][byteOf(s3, 16)] ^ td[2][byteOf(s2, 8)] ^
                            td[3][byteOf(s1, 0)] ^ rk[r][0];
        const uint32_t t1 = td[0][byteOf(s1, 24)] ^ td[1][byteOf(s0, 16)] ^ td[2][byteOf(s3, 8)] ^
                            td[3][byteOf(s2, 0)] ^ rk[r][1];
        const uint32_t t2 = td[0][byteOf(s2, 24)] ^ td[1][byteOf(s1, 16)] ^ td[2][byteOf(s0, 8)] ^
                            td[3][byteOf(s3, 0)] ^ rk[r][2];
        const uint32_t t3 = td[0][byteOf(s3, 24)] ^ td[1][byteOf(s2, 16)] ^ td[2][byteOf(s1, 8)] ^
                            td[3][byteOf(s0, 0)] ^ rk[r][3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const auto& Si = kT.invSbox;
    // For decryption this is the first encryption key, left unmixed because this round has no
    // InvMixColumns either.
    const RoundKey& last = rk[rounds];
    storeBe(word(Si[byteOf(s0, 24)], Si[byteOf(s3, 16)], Si[byteOf(s2, 8)], Si[byteOf(s1, 0)]) ^
                last[0],
            out);
    storeBe(word(Si[byteOf(s1, 24)], Si[byteOf(s0, 16)], Si[byteOf(s3, 8)], Si[byteOf(s2, 0)]) ^
                last[1],
            out + 4);
    storeBe(word(Si[byteOf(s2, 24)], Si[byteOf(s1, 16)], Si[byteOf(s0, 8)], Si[byteOf(s3, 0)]) ^
                last[2],
            out + 8);
    storeBe(word(Si[byteOf(s3, 24)], Si[byteOf(s2, 16)], Si[byteOf(s1, 8)], Si[byteOf(s0, 0)]) ^
                last[3],
            out + 12);
}

// Going through memcpy lets the xor work on 64-bit words without demanding alignment of either
// pointer. Byte order does not matter to an xor.
inline void xorBlock(uint8_t* data, const uint8_t* keyStream) {
    uint64_t d[2];
    uint64_t k[2];
    std::memcpy(d, data, 16);
    std::memcpy(k, keyStream, 16);
    d[0] ^= k[0];
    d[1] ^= k[1];
    std::memcpy(data, d, 16);
}

// Also validates the key: it runs in the Aes initialiser list, so a wrong length throws before any
// expansion is done.
int roundsForKey(size_t keySize) {
    switch (keySize) {
        case 16:
            return 10;
        case 24:
            return 12;
        case 32:
            return 14;
        default:
            throw util::Error("invalid key size (must be length 16, 24 or 32)");
    }
}

// Called from the mode initialiser lists after m_aes has been built, so a bad key is reported
// ahead of a bad iv.
std::array<uint8_t, 16> ivBlock(const std::vector<uint8_t>& iv) {
    std::array<uint8_t, 16> block{};
    if (iv.empty()) return block;
    if (iv.size() != 16) throw util::Error("initialation vector iv must be of length 16");
    std::copy(iv.begin(), iv.end(), block.begin());
    return block;
}

// Storing the words big-endian gives the byte order the AES-NI code loads. The array fits the
// longest schedule, 15 keys of 16 bytes; a 16-byte key fills 11 * 16 = 176 bytes and the rest
// stays zero.
void serialise(const std::vector<RoundKey>& keys, std::array<uint8_t, 240>& bytes) {
    for (size_t r = 0; r < keys.size(); ++r) {
        for (size_t c = 0; c < 4; ++c) storeBe(keys[r][c], bytes.data() + 16 * r + 4 * c);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------- Aes

Aes::Aes(const std::vector<uint8_t>& key, Engine engine)
    : m_key(key),
      m_rounds(roundsForKey(key.size())),
      m_hardware(engine == Engine::Auto && hardwareAvailable()) {
    // Key expansion (FIPS 197 §5.2) into words w[0 .. 4(Nr+1)).
    const size_t nk = m_key.size() / 4;
    // One key more than there are rounds, for the initial xor: 44 words for a 16-byte key, 60 for
    // a 32-byte key.
    const size_t total = 4 * static_cast<size_t>(m_rounds + 1);
    std::vector<uint32_t> w(total);
    for (size_t i = 0; i < nk; ++i) w[i] = loadBe(m_key.data() + 4 * i);
    for (size_t i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // Rotating right by 24 bits equals rotating left by one byte. The round constant
            // belongs in the first byte of the word, hence the shift to the top.
            temp = subWord(rotr32(temp, 24)) ^ (uint32_t{kT.rcon[i / nk - 1]} << 24);
        } else if (nk > 6 && i % nk == 4) {
            // Reached only for 32-byte keys, where nk is 8: the word halfway through each group,
            // such as w[12], gets an extra substitution without rotation or constant.
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }

    m_encryptKeys.resize(m_rounds + 1);
    m_decryptKeys.resize(m_rounds + 1);
    for (int r = 0; r <= m_rounds; ++r) {
        for (int c = 0; c < 4; ++c) m_encryptKeys[r][c] = w[4 * r + c];
    }
    // Equivalent inverse cipher: round keys in reverse order, the inner ones through
    // InvMixColumns (FIPS 197 §5.3.5). These are also the keys AESDEC expects.
    m_decryptKeys[0] = m_encryptKeys[m_rounds];
    // The outer two keys swap places unmixed, since tableDecrypt applies them where no
    // InvMixColumns takes part.
    m_decryptKeys[m_rounds] = m_encryptKeys[0];
    for (int r = 1; r < m_rounds; ++r) {
        for (int c = 0; c < 4; ++c)
            m_decryptKeys[r][c] = invMixColumn(m_encryptKeys[m_rounds - r][c]);
    }
    // Both byte forms are written only after the word forms are complete, and whichever engine was
    // chosen.
    serialise(m_encryptKeys, m_encryptKeyBytes);
    serialise(m_decryptKeys, m_decryptKeyBytes);
}

// The static local makes the detection run once, with the language guaranteeing a single
// initialisation even across threads. The init call fills in the processor data that the two
// queries read.
bool Aes::hardwareAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
    }();
    return available;
}

std::vector<uint8_t> Aes::encrypt(const std::vector<uint8_t>& plaintext) const {
    // The length must be checked here, because encryptBlock reads 16 bytes without knowing the
    // size.
    if (plaintext.size() != 16) throw util::Error("plaintext must be a block of size 16");
    std::vector<uint8_t> out(16);
    encryptBlock(plaintext.data(), out.data());
    return out;
}

std::vector<uint8_t> Aes::decrypt(const std::vector<uint8_t>& ciphertext) const {
    if (ciphertext.size() != 16) throw util::Error("ciphertext must be a block of size 16");
    std::vector<uint8_t> out(16);
    decryptBlock(ciphertext.data(), out.data());
    return out;
}

// The two paths take the same schedule in different forms: bytes for AES-NI, words for the tables.
void Aes::encryptBlock(const uint8_t* in, uint8_t* out) const {
    if (m_hardware) {
        encryptBlocksNi(m_encryptKeyBytes.data(), m_rounds, in, out, 1);
    } else {
        tableEncrypt(m_encryptKeys.data(), m_rounds, in, out);
    }
}

void Aes::decryptBlock(const uint8_t* in, uint8_t* out) const {
    if (m_hardware) {
        decryptBlockNi(m_decryptKeyBytes.data(), m_rounds, in, out);
    } else {
        tableDecrypt(m_decryptKeys.data(), m_rounds, in, out);
    }
}

// in and out may be the same buffer, as AesCtr uses it: block i is read and written at the same
// offset. Buffers that overlap at different offsets would overwrite input still to be read.
void Aes::encryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const {
    if (m_hardware) {
        encryptBlocksNi(m_encryptKeyBytes.data(), m_rounds, in, out, n);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        tableEncrypt(m_encryptKeys.data(), m_rounds, in + 16 * i, out + 16 * i);
}

// On return feedback holds the last key-stream block, which is what the next call must continue
// from. With n = 0 it is unchanged.
void Aes::ofbXorBlocks(uint8_t* feedback, uint8_t* data, size_t n) const {
    if (m_hardware) {
        ofbXorBlocksNi(m_encryptKeyBytes.data(), m_rounds, feedback, data, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        tableEncrypt(m_encryptKeys.data(), m_rounds, feedback, feedback);
        xorBlock(data + 16 * i, feedback);
    }
}

// ------------------------------------------------------------------------------------- AesEcb

AesEcb::AesEcb(const std::vector<uint8_t>& key, Aes::Engine engine)
    : m_aes(std::make_unique<Aes>(key, engine)) {}

std::vector<uint8_t> AesEcb::encrypt(const std::vector<uint8_t>& plaintext) {
    return m_aes->encrypt(plaintext);
}

std::vector<uint8_t> AesEcb::decrypt(const std::vector<uint8_t>& ciphertext) {
    return m_aes->decrypt(ciphertext);
}

// ------------------------------------------------------------------------------------- AesCbc

AesCbc::AesCbc(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, Aes::Engine engine)
    : m_aes(std::make_unique<Aes>(key, engine)), m_lastCipherBlock(ivBlock(iv)) {}

std::vector<uint8_t> AesCbc::encrypt(const std::vector<uint8_t>& plaintext) {
    // Checked before anything is touched, so a wrong length leaves the chain as it was.
    if (plaintext.size() != 16) throw util::Error("plaintext must be a block of size 16");
    std::vector<uint8_t> out(plaintext);
    // The previous ciphertext is mixed in before encryption, and the result becomes the link for
    // the next block.
    xorBlock(out.data(), m_lastCipherBlock.data());
    m_aes->encryptBlock(out.data(), out.data());
    std::copy(out.begin(), out.end(), m_lastCipherBlock.begin());
    return out;
}

std::vector<uint8_t> AesCbc::decrypt(const std::vector<uint8_t>& ciphertext) {
    if (ciphertext.size() != 16) throw util::Error("ciphertext must be a block of size 16");
    std::vector<uint8_t> out(16);
    m_aes->decryptBlock(ciphertext.data(), out.data());
    xorBlock(out.data(), m_lastCipherBlock.data());
    // The link is the ciphertext received, not the recovered plaintext. encrypt and decrypt
    // advance the same field, so using both on one object breaks the chain for either stream.
    std::copy(ciphertext.begin(), ciphertext.end(), m_lastCipherBlock.begin());
    return out;
}

// ------------------------------------------------------------------------------------- AesCfb

namespace {

// The result lies between 1 and 16, which crypt relies on for its modulo and for its register
// offsets.
int checkedSegmentSize(int segmentSize) {
    if (segmentSize < 0 || segmentSize > 16) {
        throw util::Error("invalid segmentSize (must be 0 to 16)");
    }
    return segmentSize == 0 ? 16 : segmentSize;
}

}  // namespace

AesCfb::AesCfb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, int segmentSize,
               Aes::Engine engine)
    : m_aes(std::make_unique<Aes>(key, engine)),
      m_shiftRegister(ivBlock(iv)),
      m_segmentSize(checkedSegmentSize(segmentSize)) {}

std::vector<uint8_t> AesCfb::encrypt(const std::vector<uint8_t>& plaintext) {
    return crypt(plaintext, true);
}

std::vector<uint8_t> AesCfb::decrypt(const std::vector<uint8_t>& ciphertext) {
    return crypt(ciphertext, false);
}

// Serves both directions, since both xor with the encrypted register; encrypting only tells which
// buffer holds the ciphertext. Empty input returns an empty array and leaves the register alone.
std::vector<uint8_t> AesCfb::crypt(const std::vector<uint8_t>& input, bool encrypting) {
    const size_t s = static_cast<size_t>(m_segmentSize);
    if (input.size() % s != 0) {
        throw util::Error("plaintext must be a block of size module segmentSize (" +
                          std::to_string(s) + ")");
    }
    std::vector<uint8_t> out(input.size());
    std::array<uint8_t, 16> keyStream;
    for (size_t pos = 0; pos < input.size(); pos += s) {
        // A whole block is encrypted for each segment but only its first s bytes are used, so s =
        // 1 costs sixteen times as many AES calls as s = 16.
        m_aes->encryptBlock(m_shiftRegister.data(), keyStream.data());
        for (size_t i = 0; i < s; ++i) out[pos + i] = input[pos + i] ^ keyStream[i];
        // The register shifts in the ciphertext segment whichever way we are going.
        const uint8_t* cipherSegment = encrypting ? out.data() + pos : input.data() + pos;
        // With s = 4, bytes 4..15 move down to 0..11 and the ciphertext segment fills 12..15. The
        // ranges can overlap, hence memmove; with s = 16 nothing moves and the register is
        // replaced whole.
        std::memmove(m_shiftRegister.data(), m_shiftRegister.data() + s, 16 - s);
        std::memcpy(m_shiftRegister.data() + 16 - s, cipherSegment, s);
    }
    return out;
}

// ------------------------------------------------------------------------------------- AesOfb

AesOfb::AesOfb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, Aes::Engine engine)
    : m_aes(std::make_unique<Aes>(key, engine)), m_keyStream(ivBlock(iv)) {}

std::vector<uint8_t> AesOfb::encrypt(const std::vector<uint8_t>& plaintext) {
    std::vector<uint8_t> out(plaintext);
    xorInPlace(out.data(), out.size());
    return out;
}

// The same xor undoes itself, but it also advances the same key stream, so the decrypting object
// must stand at the position where encryption of these bytes began.
std::vector<uint8_t> AesOfb::decrypt(const std::vector<uint8_t>& ciphertext) {
    return encrypt(ciphertext);
}

// For example, a first call with 20 bytes uses one whole block and 4 bytes of a second, leaving
// the index at 4; a following call with 12 bytes takes bytes 4..15 and brings it to 16.
void AesOfb::xorInPlace(uint8_t* data, size_t n) {
    size_t pos = 0;
    // Rest of the key-stream block begun by an earlier call.
    while (pos < n && m_keyStreamIndex < 16) data[pos++] ^= m_keyStream[m_keyStreamIndex++];

    // Whole blocks: each key-stream block is used up at once, so the index stays at 16.
    const size_t blocks = (n - pos) / 16;
    if (blocks > 0) {
        // Data can remain here only if the first loop stopped at index 16, so no unused key stream
        // is overwritten.
        m_aes->ofbXorBlocks(m_keyStream.data(), data + pos, blocks);
        pos += 16 * blocks;
    }

    if (pos < n) {
        // m_keyStream is both the current key stream and the input for the next block, so its
        // bytes must stay intact after they are used.
        m_aes->encryptBlock(m_keyStream.data(), m_keyStream.data());
        m_keyStreamIndex = 0;
        while (pos < n) data[pos++] ^= m_keyStream[m_keyStreamIndex++];
    }
}

// ------------------------------------------------------------------------------ AesCtrCounter

AesCtrCounter::AesCtrCounter(uint32_t initialValue, const std::vector<uint8_t>& initialBytes) {
    // Non-empty initialBytes take precedence, and initialValue is then ignored.
    if (initialBytes.empty()) {
        setValue(initialValue);
    } else {
        setBytes(initialBytes);
    }
}

void AesCtrCounter::setValue(uint32_t value) {
    // Clears the upper twelve bytes too, which an earlier setBytes or a long run of increments may
    // have set.
    m_counter.fill(0);
    storeBe(value == 0 ? 1 : value, m_counter.data() + 12);
}

void AesCtrCounter::setBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != 16) throw util::Error("invalid counter bytes size (must be 16)");
    std::copy(bytes.begin(), bytes.end(), m_counter.begin());
}

void AesCtrCounter::increment() {
    // Decrementing inside the condition visits 15 down to 0 with an unsigned index and stops
    // without wrapping. A byte that becomes 0 carries on: an ending of 00 ff turns into 01 00, and
    // the first non-zero result ends the loop.
    for (size_t i = 16; i-- > 0;) {
        if (++m_counter[i] != 0) return;
    }
}

// ------------------------------------------------------------------------------------- AesCtr

AesCtr::AesCtr(const std::vector<uint8_t>& key, uint32_t initialValue,
               const std::vector<uint8_t>& initialBytes, Aes::Engine engine)
    : m_aes(std::make_unique<Aes>(key, engine)),
      m_counter(std::make_unique<AesCtrCounter>(initialValue, initialBytes)) {}

std::vector<uint8_t> AesCtr::encrypt(const std::vector<uint8_t>& plaintext) {
    std::vector<uint8_t> out(plaintext);
    xorInPlace(out.data(), out.size());
    return out;
}

std::vector<uint8_t> AesCtr::decrypt(const std::vector<uint8_t>& ciphertext) {
    return encrypt(ciphertext);
}

// m_counterStream only ever holds the block of an unfinished tail; the batches use a local buffer.
// The counter always names the next block not yet encrypted.
void AesCtr::xorInPlace(uint8_t* data, size_t n) {
    size_t pos = 0;
    while (pos < n && m_counterStreamIndex < 16) {
        data[pos++] ^= m_counterStream[m_counterStreamIndex++];
    }

    // Whole blocks: a batch of counter values is encrypted together so that AES-NI can work
    // on several independent blocks at once. Each block is used up, so the index stays at 16.
    constexpr size_t kBatchBlocks = 8;
    std::array<uint8_t, 16 * kBatchBlocks> keyStream;
    while (n - pos >= 16) {
        // With 200 bytes left there are 12 whole blocks: a batch of 8, then one of 4, and 8 bytes
        // for the tail below.
        const size_t blocks = std::min(kBatchBlocks, (n - pos) / 16);
        for (size_t b = 0; b < blocks; ++b) {
            // The value is copied before the increment, so consecutive blocks get consecutive
            // counters. The buffer first holds counters, then encryptBlocks turns them into key
            // stream in place.
            std::memcpy(keyStream.data() + 16 * b, m_counter->bytes().data(), 16);
            m_counter->increment();
        }
        m_aes->encryptBlocks(keyStream.data(), keyStream.data(), blocks);
        for (size_t b = 0; b < blocks; ++b)
            xorBlock(data + pos + 16 * b, keyStream.data() + 16 * b);
        pos += 16 * blocks;
    }

    if (pos < n) {
        m_aes->encryptBlock(m_counter->bytes().data(), m_counterStream.data());
        // Advanced at once although the block is only partly used: the remaining bytes are kept in
        // m_counterStream, and reusing the value would repeat key stream.
        m_counter->increment();
        m_counterStreamIndex = 0;
        while (pos < n) data[pos++] ^= m_counterStream[m_counterStreamIndex++];
    }
}

}  // namespace crypto
