/*
 * Runs SHA-1, SHA-256 and AES on the x86 instructions made for them, working on whole blocks with
 * state, keys and chaining values passed in by the caller. The SHA functions load the state into
 * the register layout the instructions expect, run the rounds for each 64-byte block and store the
 * state back. The AES functions load an expanded key schedule, take the blocks in groups as wide
 * as the path allows and finish the remainder in smaller steps. CBC and CFB8 also write the last
 * chaining value back, so a message can be split over several calls. Nothing here tests the
 * processor, so a caller must have chosen the path beforehand.
 */
#include "core/crypto/DCPhardware_p.h"
#include "core/crypto/DCPsha_p.h"

#include <algorithm>
#include <cstring>
#include <utility>

#ifdef KASTELO_DCP_X86
#include <immintrin.h>
#endif

namespace kastelo::dcp_hw
{

#ifdef KASTELO_DCP_X86

// The target attribute enables the instructions for one function at a time, so the rest of the
// program can be built for a plainer processor. Calling such a function on a machine without them
// raises an illegal-instruction fault.
#define DCP_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define DCP_AES_TARGET __attribute__((target("aes,sse4.1")))

// ---- SHA-1 ------------------------------------------------------------------------------------

namespace
{

// One group of four rounds; Q is the group number (0..19). M holds the message schedule words
// (four groups), E0/E1 alternate as the E input of the rounds.
template <int Q>
DCP_SHA_TARGET inline __attribute__((always_inline)) void
Sha1Quad(__m128i& Abcd, __m128i& E0, __m128i& E1, __m128i* M, const uint8_t* Data, __m128i Mask)
{
    // E0 and E1 swap roles by the parity of Q, which avoids a register move after each group.
    __m128i& ecur = (Q % 2 == 0) ? E0 : E1;
    __m128i& enext = (Q % 2 == 0) ? E1 : E0;
    if constexpr (Q < 4)
        M[Q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * Q)), Mask);
    // In group 0 the register already holds E itself, so it is just added. Later groups hold the
    // ABCD of the group before, from which sha1nexte derives E by rotating A left by 30.
    if constexpr (Q == 0)
        ecur = _mm_add_epi32(ecur, M[0]);
    else
        ecur = _mm_sha1nexte_epu32(ecur, M[Q % 4]);
    // Must come before the rounds change Abcd, since the next group derives its E from this value.
    enext = Abcd;
    // Last of three steps that build the next schedule words. M[0], for example, goes through msg1
    // at Q = 1, the XOR at Q = 2 and msg2 here at Q = 3, and is then W16..W19, ready for Q = 4.
    // The bounds on Q stop each step once no later group needs its result.
    if constexpr (Q >= 3 && Q <= 18) M[(Q + 1) % 4] = _mm_sha1msg2_epu32(M[(Q + 1) % 4], M[Q % 4]);
    // Q / 5 selects the round function and constant, which change every 20 rounds: groups 0-4 use
    // 0, groups 15-19 use 3. It must be a compile-time constant, hence the template parameter.
    Abcd = _mm_sha1rnds4_epu32(Abcd, ecur, Q / 5);
    if constexpr (Q >= 1 && Q <= 16) M[(Q + 3) % 4] = _mm_sha1msg1_epu32(M[(Q + 3) % 4], M[Q % 4]);
    if constexpr (Q >= 2 && Q <= 17) M[(Q + 2) % 4] = _mm_xor_si128(M[(Q + 2) % 4], M[Q % 4]);
}

// The comma fold runs the groups strictly in the order of the sequence, which matters because each
// one relies on the schedule words and E left by those before it.
template <int... Q>
DCP_SHA_TARGET inline __attribute__((always_inline)) void
Sha1Rounds(__m128i& Abcd, __m128i& E0, __m128i& E1, __m128i* M, const uint8_t* Data, __m128i Mask,
           std::integer_sequence<int, Q...>)
{
    (Sha1Quad<Q>(Abcd, E0, E1, M, Data, Mask), ...);
}

} // namespace

DCP_SHA_TARGET void Sha1Compress(uint32_t State[5], const uint8_t* Data, std::size_t Blocks)
{
    // Reverses all 16 bytes, which turns the big-endian message words into native ones and also
    // puts the first word in the top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    // Reverses the four words so that A sits in the top lane; the same shuffle undoes it before
    // the store.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State)), 0x1B);
    // E travels in the top lane; the lower three lanes are zero so that adding M[0] leaves its
    // other words unchanged.
    __m128i e0 = _mm_set_epi32(int(State[4]), 0, 0, 0);
    __m128i m[4];
    for (; Blocks > 0; --Blocks, Data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i e0Save = e0;
        __m128i e1;
        Sha1Rounds(abcd, e0, e1, m, Data, mask, std::make_integer_sequence<int, 20>{});
        // After group 19, an odd one, e0 holds the ABCD from before that group. sha1nexte rotates
        // its A to get the final E and adds the saved E in the same step.
        e0 = _mm_sha1nexte_epu32(e0, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(State), abcd);
    State[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

// ---- SHA-256 ----------------------------------------------------------------------------------

namespace
{

// Four rounds in two halves. sha256rnds2 returns the new ABEF, and the old ABEF serves as the new
// CDGH, so S0 and S1 trade places instead of being copied. M is a ring of the latest 16 schedule
// words.
template <int Q>
DCP_SHA_TARGET inline __attribute__((always_inline)) void Sha256Quad(__m128i& S0, __m128i& S1, __m128i* M,
                                                                     const uint8_t* Data, __m128i Mask)
{
    if constexpr (Q < 4)
        M[Q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * Q)), Mask);
    // The aligned load requires kSha256K to lie on a 16-byte boundary; steps of four 32-bit
    // constants keep it there.
    __m128i msg =
        _mm_add_epi32(M[Q % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(dcp_sha::kSha256K + 4 * Q)));
    S1 = _mm_sha256rnds2_epu32(S1, S0, msg);
    if constexpr (Q >= 3 && Q <= 14) {
        // Picks the words seven back from those being built. At Q = 3 the pair M[3], M[2] yields
        // W9..W12, which go into W16..W19. The add must precede msg2, which works on the finished
        // partial sums.
        __m128i t = _mm_alignr_epi8(M[Q % 4], M[(Q + 3) % 4], 4);
        M[(Q + 1) % 4] = _mm_add_epi32(M[(Q + 1) % 4], t);
        M[(Q + 1) % 4] = _mm_sha256msg2_epu32(M[(Q + 1) % 4], M[Q % 4]);
    }
    // sha256rnds2 reads its two message words from the low half, so the upper two are moved down
    // for the second pair of rounds.
    msg = _mm_shuffle_epi32(msg, 0x0E);
    S0 = _mm_sha256rnds2_epu32(S0, S1, msg);
    // Starts the words needed three groups later. The last start, at Q = 12, is for W60..W63,
    // which group 15 consumes.
    if constexpr (Q >= 1 && Q <= 12) M[(Q + 3) % 4] = _mm_sha256msg1_epu32(M[(Q + 3) % 4], M[Q % 4]);
}

template <int... Q>
DCP_SHA_TARGET inline __attribute__((always_inline)) void Sha256Rounds(__m128i& S0, __m128i& S1, __m128i* M,
                                                                       const uint8_t* Data, __m128i Mask,
                                                                       std::integer_sequence<int, Q...>)
{
    (Sha256Quad<Q>(S0, S1, M, Data, Mask), ...);
}

} // namespace

DCP_SHA_TARGET void Sha256Compress(uint32_t State[8], const uint8_t* Data, std::size_t Blocks)
{
    // Swaps the bytes inside each 32-bit word but keeps the word order, unlike the SHA-1 mask.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(State));    // DCBA
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(State + 4)); // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                        // CDAB
    s1 = _mm_shuffle_epi32(s1, 0x1B);                                          // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);                                  // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);                                       // CDGH
    __m128i m[4];
    for (; Blocks > 0; --Blocks, Data += 64) {
        const __m128i s0Save = s0;
        const __m128i s1Save = s1;
        Sha256Rounds(s0, s1, m, Data, mask, std::make_integer_sequence<int, 16>{});
        // Each block's result is added to the state it started from, as SHA-256 requires, and the
        // sum is the input state of the next block.
        s0 = _mm_add_epi32(s0, s0Save);
        s1 = _mm_add_epi32(s1, s1Save);
    }
    // The shuffles from here on undo the load-time layout, so that A..D return to State[0..3] and
    // E..H to State[4..7].
    tmp = _mm_shuffle_epi32(s0, 0x1B);   // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);    // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0); // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);    // ABEF
    _mm_storeu_si128(reinterpret_cast<__m128i*>(State), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(State + 4), s1);
}

// ---- AES --------------------------------------------------------------------------------------

namespace
{

// Reads Rounds + 1 round keys of 16 bytes, so K needs that many entries: 11 for 10 rounds, 15 for
// 14. Unaligned loads let Keys start anywhere.
DCP_AES_TARGET inline __attribute__((always_inline)) void LoadKeys(const uint8_t* Keys, int Rounds,
                                                                   __m128i* K)
{
    for (int i = 0; i <= Rounds; ++i)
        K[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Keys + 16 * i));
}

// One AES round and the last round, forward or inverse.
template <bool Decrypt>
DCP_AES_TARGET inline __attribute__((always_inline)) __m128i Round(__m128i B, __m128i K)
{
    // aesdec follows the equivalent inverse cipher. A decryption schedule must therefore be in
    // order of use, last encryption key first, with InvMixColumns already applied to all but the
    // two outer keys.
    if constexpr (Decrypt)
        return _mm_aesdec_si128(B, K);
    else
        return _mm_aesenc_si128(B, K);
}

template <bool Decrypt>
DCP_AES_TARGET inline __attribute__((always_inline)) __m128i LastRound(__m128i B, __m128i K)
{
    if constexpr (Decrypt)
        return _mm_aesdeclast_si128(B, K);
    else
        return _mm_aesenclast_si128(B, K);
}

// For Rounds = 10 this is the XOR with K[0], nine full rounds with K[1]..K[9] and the last round
// with K[10].
template <bool Decrypt>
DCP_AES_TARGET inline __attribute__((always_inline)) __m128i Block1(__m128i B, const __m128i* K, int Rounds)
{
    B = _mm_xor_si128(B, K[0]);
    for (int r = 1; r < Rounds; ++r)
        B = Round<Decrypt>(B, K[r]);
    return LastRound<Decrypt>(B, K[Rounds]);
}

inline const __m128i* Ptr(const uint8_t* P)
{
    return reinterpret_cast<const __m128i*>(P);
}
inline __m128i* Ptr(uint8_t* P)
{
    return reinterpret_cast<__m128i*>(P);
}

} // namespace

namespace
{

// Four blocks at a time keep the AES unit's pipeline full; the rest go one by one.
template <bool Decrypt>
DCP_AES_TARGET inline __attribute__((always_inline)) void
AesBlocks(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out, std::size_t Count)
{
    // Room for the longest schedule, 14 rounds plus the initial key.
    __m128i k[15];
    LoadKeys(Keys, Rounds, k);
    for (; Count >= 4; Count -= 4, In += 64, Out += 64) {
        // All four blocks are loaded before any is stored, so In may equal Out. With Count = 7,
        // one pass here is followed by three single blocks.
        __m128i b0 = _mm_xor_si128(_mm_loadu_si128(Ptr(In)), k[0]);
        __m128i b1 = _mm_xor_si128(_mm_loadu_si128(Ptr(In + 16)), k[0]);
        __m128i b2 = _mm_xor_si128(_mm_loadu_si128(Ptr(In + 32)), k[0]);
        __m128i b3 = _mm_xor_si128(_mm_loadu_si128(Ptr(In + 48)), k[0]);
        for (int r = 1; r < Rounds; ++r) {
            b0 = Round<Decrypt>(b0, k[r]);
            b1 = Round<Decrypt>(b1, k[r]);
            b2 = Round<Decrypt>(b2, k[r]);
            b3 = Round<Decrypt>(b3, k[r]);
        }
        _mm_storeu_si128(Ptr(Out), LastRound<Decrypt>(b0, k[Rounds]));
        _mm_storeu_si128(Ptr(Out + 16), LastRound<Decrypt>(b1, k[Rounds]));
        _mm_storeu_si128(Ptr(Out + 32), LastRound<Decrypt>(b2, k[Rounds]));
        _mm_storeu_si128(Ptr(Out + 48), LastRound<Decrypt>(b3, k[Rounds]));
    }
    for (; Count > 0; --Count, In += 16, Out += 16)
        _mm_storeu_si128(Ptr(Out), Block1<Decrypt>(_mm_loadu_si128(Ptr(In)), k, Rounds));
}

} // namespace

// Keys is the encryption schedule. A Count of 0 writes nothing.
DCP_AES_TARGET void AesEncryptBlocks(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out,
                                     std::size_t Count)
{
    AesBlocks<false>(Keys, Rounds, In, Out, Count);
}

// Keys is the schedule prepared for decryption; the encryption schedule would give wrong plain
// text without any error.
DCP_AES_TARGET void AesDecryptBlocks(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out,
                                     std::size_t Count)
{
    AesBlocks<true>(Keys, Rounds, In, Out, Count);
}

namespace
{

// Eight blocks through all rounds together. The loops are unrolled so that the blocks stay in
// registers: kept in an array on the stack, every round went through memory and the eight
// decryptions no longer overlapped.
template <int Nr>
DCP_AES_TARGET inline __attribute__((always_inline)) void DecryptCBC8(const __m128i* K, __m128i& Iv,
                                                                      const uint8_t* In, uint8_t* Out)
{
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
        b[j] = _mm_xor_si128(_mm_loadu_si128(Ptr(In + 16 * j)), K[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r) {
        const __m128i k = K[r];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            b[j] = _mm_aesdec_si128(b[j], k);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
        b[j] = _mm_aesdeclast_si128(b[j], K[Nr]);
    // Plain block j is D(Cj) XOR C(j-1). The cipher blocks are read again rather than kept, which
    // would take more registers than there are; stored from the last down, each is read before a
    // store can overwrite it, so In may equal Out.
    const __m128i last = _mm_loadu_si128(Ptr(In + 112));
#pragma GCC unroll 8
    for (int j = 7; j > 0; --j)
        _mm_storeu_si128(Ptr(Out + 16 * j), _mm_xor_si128(b[j], _mm_loadu_si128(Ptr(In + 16 * (j - 1)))));
    // Block 0 has its predecessor in the previous group or call, which is why it is handled
    // outside the loop.
    _mm_storeu_si128(Ptr(Out), _mm_xor_si128(b[0], Iv));
    // last was read before the first store, because an in-place run has overwritten In + 112 by
    // now.
    Iv = last;
}

// Nr is a template parameter so that the round loop has a constant length and can be unrolled
// fully. With Count = 19, two groups of eight are followed by three single blocks.
template <int Nr>
DCP_AES_TARGET void DecryptCBCNi(const uint8_t* Keys, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                                 std::size_t Count)
{
    __m128i k[15];
    LoadKeys(Keys, Nr, k);
    __m128i iv = _mm_loadu_si128(Ptr(Iv));
    for (; Count >= 8; Count -= 8, In += 128, Out += 128)
        DecryptCBC8<Nr>(k, iv, In, Out);
    for (; Count > 0; --Count, In += 16, Out += 16) {
        // Kept in a register because it is the chaining value for the next block, and the store
        // below may overwrite it when In equals Out.
        const __m128i c = _mm_loadu_si128(Ptr(In));
        _mm_storeu_si128(Ptr(Out), _mm_xor_si128(Block1<true>(c, k, Nr), iv));
        iv = c;
    }
    // Leaves the last cipher block in Iv for the next call; with Count = 0 the value goes back
    // unchanged.
    _mm_storeu_si128(Ptr(Iv), iv);
}

} // namespace

// Any Rounds other than 10 or 12 is run as 14, which reads 15 round keys, so the caller must pass
// a valid count.
DCP_AES_TARGET void AesDecryptCBC(const uint8_t* Keys, int Rounds, uint8_t Iv[16], const uint8_t* In,
                                  uint8_t* Out, std::size_t Count)
{
    if (Rounds == 10)
        DecryptCBCNi<10>(Keys, Iv, In, Out, Count);
    else if (Rounds == 12)
        DecryptCBCNi<12>(Keys, Iv, In, Out, Count);
    else
        DecryptCBCNi<14>(Keys, Iv, In, Out, Count);
}

// CFB8 enciphers the chaining value in both directions, so Keys must be the encryption schedule
// even when decrypting. Each byte costs one whole AES block and depends on the byte before, which
// leaves nothing to run in parallel.
DCP_AES_TARGET void AesCFB8(const uint8_t* Keys, int Rounds, uint8_t Cv[16], const uint8_t* In, uint8_t* Out,
                            std::size_t Size, bool Encrypting)
{
    __m128i k[15];
    LoadKeys(Keys, Rounds, k);
    __m128i cv = _mm_loadu_si128(Ptr(Cv));
    if (Encrypting) {
        for (std::size_t i = 0; i < Size; ++i) {
            __m128i t = Block1<false>(cv, k, Rounds);
            // Only byte 0 of the enciphered chaining value is used as key stream.
            uint8_t y = uint8_t(In[i] ^ uint8_t(_mm_cvtsi128_si32(t)));
            Out[i] = y;
            // Drops byte 0, moves bytes 1..15 down and appends the cipher byte at position 15. It
            // is the cipher byte in both directions, here the output y and in the other branch the
            // input x, so both sides keep the same chaining value.
            cv = _mm_insert_epi8(_mm_srli_si128(cv, 1), y, 15);
        }
    } else {
        for (std::size_t i = 0; i < Size; ++i) {
            __m128i t = Block1<false>(cv, k, Rounds);
            // Read before Out[i] is written, so the cipher byte survives for the shift when the
            // buffers are the same.
            uint8_t x = In[i];
            Out[i] = uint8_t(x ^ uint8_t(_mm_cvtsi128_si32(t)));
            cv = _mm_insert_epi8(_mm_srli_si128(cv, 1), x, 15);
        }
    }
    _mm_storeu_si128(Ptr(Cv), cv);
}

// ---- AES on 512-bit registers (VAES) ---------------------------------------------------------

#define DCP_VAES_TARGET __attribute__((target("aes,sse4.1,avx2,avx512f,vaes")))

namespace
{

// 512-bit registers kept in flight by the main loops: four registers of four blocks hide the
// latency of the AES unit.
constexpr int kWideWays = 4;
// 16 blocks, or 256 bytes, per pass of the main loops.
constexpr std::size_t kWideBlocks = 4 * kWideWays;

// Full masks: the unmasked forms of some intrinsics trip GCC 12's uninitialised-value warning.
constexpr __mmask16 kAllLanes32 = 0xFFFF;
constexpr __mmask8 kAllLanes64 = 0xFF;

// Blocks 0-2 of Cur in lanes 1-3 and block 3 of Prev in lane 0.
DCP_VAES_TARGET inline __attribute__((always_inline)) __m512i ShiftInBlock(__m512i Cur, __m512i Prev)
{
    // alignr joins Cur above Prev and drops the lowest six 64-bit lanes, leaving lanes 6 and 7 of
    // Prev followed by lanes 0 to 5 of Cur.
    return _mm512_maskz_alignr_epi64(kAllLanes64, Cur, Prev, 6);
}

// Repeats each 16-byte round key in all four 128-bit lanes, since the wide AES instructions treat
// each lane as a block of its own.
template <int Nr>
DCP_VAES_TARGET inline __attribute__((always_inline)) void LoadWideKeys(const uint8_t* Keys, __m512i* K)
{
    for (int i = 0; i <= Nr; ++i)
        K[i] = _mm512_maskz_broadcast_i32x4(kAllLanes32, _mm_loadu_si128(Ptr(Keys + 16 * i)));
}

// W registers through all rounds together.
template <bool Decrypt, int W, int Nr>
DCP_VAES_TARGET inline __attribute__((always_inline)) void WideRounds(__m512i* B, const __m512i* K)
{
#pragma GCC unroll 8
    // One round is applied to all W registers before the next begins, so the instructions in
    // flight do not wait for each other's results.
    for (int j = 0; j < W; ++j)
        B[j] = _mm512_xor_si512(B[j], K[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r)
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j)
            if constexpr (Decrypt)
                B[j] = _mm512_aesdec_epi128(B[j], K[r]);
            else
                B[j] = _mm512_aesenc_epi128(B[j], K[r]);
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j)
        if constexpr (Decrypt)
            B[j] = _mm512_aesdeclast_epi128(B[j], K[Nr]);
        else
            B[j] = _mm512_aesenclast_epi128(B[j], K[Nr]);
}

// The 64-bit lanes of the first N blocks (1 to 4) of a register.
inline __mmask8 BlockMask(std::size_t N)
{
    // Two 64-bit lanes make a block: N = 1 gives 0x03, N = 3 gives 0x3F and N = 4 gives 0xFF.
    return __mmask8((1u << (2 * N)) - 1);
}

// With Count = 23, the main loop takes 16 blocks, then the tail takes 4 and finally 3 under mask
// 0x3F. Each pass loads its input before storing, so In may equal Out.
template <bool Decrypt, int Nr>
DCP_VAES_TARGET void AesBlocksWide(const uint8_t* Keys, const uint8_t* In, uint8_t* Out, std::size_t Count)
{
    __m512i k[Nr + 1];
    LoadWideKeys<Nr>(Keys, k);
    for (; Count >= kWideBlocks; Count -= kWideBlocks, In += 16 * kWideBlocks, Out += 16 * kWideBlocks) {
        __m512i b[kWideWays];
        for (int j = 0; j < kWideWays; ++j)
            b[j] = _mm512_loadu_si512(In + 64 * j);
        WideRounds<Decrypt, kWideWays, Nr>(b, k);
        for (int j = 0; j < kWideWays; ++j)
            _mm512_storeu_si512(Out + 64 * j, b[j]);
    }
    // Up to four blocks per register; masked loads and stores touch only the blocks there are.
    while (Count > 0) {
        const std::size_t n = std::min<std::size_t>(Count, 4);
        const __mmask8 m = BlockMask(n);
        // Lanes outside the mask are not read from memory and become zero. They still pass through
        // the rounds, but the masked store discards them.
        __m512i b = _mm512_maskz_loadu_epi64(m, In);
        WideRounds<Decrypt, 1, Nr>(&b, k);
        _mm512_mask_storeu_epi64(Out, m, b);
        Count -= n;
        In += 16 * n;
        Out += 16 * n;
    }
}

// Each plain block is D(Ci) XOR C(i-1). Prev holds the cipher block before the current register
// in its top lane; alignr shifts it in below the register's first three blocks. Every cipher block
// is loaded before its plain block is stored, so In may equal Out.
template <int Nr>
DCP_VAES_TARGET void DecryptCBCWide(const uint8_t* Keys, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                                    std::size_t Count)
{
    __m512i k[Nr + 1];
    LoadWideKeys<Nr>(Keys, k);
    // Only the top lane of prev is ever used, so the others can be zero.
    __m512i prev = _mm512_inserti32x4(_mm512_setzero_si512(), _mm_loadu_si128(Ptr(Iv)), 3);
    for (; Count >= kWideBlocks; Count -= kWideBlocks, In += 16 * kWideBlocks, Out += 16 * kWideBlocks) {
        // c keeps the cipher blocks, because the rounds overwrite b and the chaining XOR still
        // needs them afterwards.
        __m512i c[kWideWays], b[kWideWays];
        for (int j = 0; j < kWideWays; ++j)
            b[j] = c[j] = _mm512_loadu_si512(In + 64 * j);
        WideRounds<true, kWideWays, Nr>(b, k);
        b[0] = _mm512_xor_si512(b[0], ShiftInBlock(c[0], prev));
        for (int j = 1; j < kWideWays; ++j)
            b[j] = _mm512_xor_si512(b[j], ShiftInBlock(c[j], c[j - 1]));
        for (int j = 0; j < kWideWays; ++j)
            _mm512_storeu_si512(Out + 64 * j, b[j]);
        // The top lane of the last register is block 15 of this pass, the predecessor of the next
        // block to be read.
        prev = c[kWideWays - 1];
    }
    while (Count > 0) {
        const std::size_t n = std::min<std::size_t>(Count, 4);
        const __mmask8 m = BlockMask(n);
        const __m512i c = _mm512_maskz_loadu_epi64(m, In);
        __m512i b = c;
        WideRounds<true, 1, Nr>(&b, k);
        // In a partial register the zeroed blocks of c reach only lanes that the mask keeps from
        // being stored.
        b = _mm512_xor_si512(b, ShiftInBlock(c, prev));
        _mm512_mask_storeu_epi64(Out, m, b);
        // The last block read moves to the top lane.
        const auto hi = static_cast<long long>(2 * n - 1);
        // For n = 3, hi is 5, so 64-bit lanes 4 and 5 (the third block) go to lanes 6 and 7.
        // Taking the top lane directly would give zeros whenever n is below 4. The other lanes get
        // copies of lane 0, which are not used.
        prev = _mm512_maskz_permutexvar_epi64(kAllLanes64, _mm512_set_epi64(hi, hi - 1, 0, 0, 0, 0, 0, 0), c);
        Count -= n;
        In += 16 * n;
        Out += 16 * n;
    }
    // Same contract as the narrow version: Iv ends as the last cipher block, or unchanged when
    // Count is 0, so calls on either path can follow one another within a message.
    _mm_storeu_si128(Ptr(Iv), _mm512_maskz_extracti32x4_epi32(0xF, prev, 3));
}

} // namespace

// Turns the run-time round count into a template argument, so each key size gets its own unrolled
// loops. Values other than 10 and 12 run as 14.
DCP_VAES_TARGET void AesEncryptBlocksWide(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out,
                                          std::size_t Count)
{
    if (Rounds == 10)
        AesBlocksWide<false, 10>(Keys, In, Out, Count);
    else if (Rounds == 12)
        AesBlocksWide<false, 12>(Keys, In, Out, Count);
    else
        AesBlocksWide<false, 14>(Keys, In, Out, Count);
}

DCP_VAES_TARGET void AesDecryptBlocksWide(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out,
                                          std::size_t Count)
{
    if (Rounds == 10)
        AesBlocksWide<true, 10>(Keys, In, Out, Count);
    else if (Rounds == 12)
        AesBlocksWide<true, 12>(Keys, In, Out, Count);
    else
        AesBlocksWide<true, 14>(Keys, In, Out, Count);
}

// Takes the same decryption schedule as AesDecryptCBC and gives the same output and final Iv; only
// the number of blocks in flight differs.
DCP_VAES_TARGET void AesDecryptCBCWide(const uint8_t* Keys, int Rounds, uint8_t Iv[16], const uint8_t* In,
                                       uint8_t* Out, std::size_t Count)
{
    if (Rounds == 10)
        DecryptCBCWide<10>(Keys, Iv, In, Out, Count);
    else if (Rounds == 12)
        DecryptCBCWide<12>(Keys, Iv, In, Out, Count);
    else
        DecryptCBCWide<14>(Keys, Iv, In, Out, Count);
}

#else // no x86: never called (CpuHasAesNi / CpuHasShaNi are false)

// The empty bodies keep the same signatures available on every platform. They leave state and
// output untouched and report nothing, so callers depend on the processor checks to stay on the
// portable path.
void Sha1Compress(uint32_t*, const uint8_t*, std::size_t) {}
void Sha256Compress(uint32_t*, const uint8_t*, std::size_t) {}
void AesEncryptBlocks(const uint8_t*, int, const uint8_t*, uint8_t*, std::size_t) {}
void AesDecryptBlocks(const uint8_t*, int, const uint8_t*, uint8_t*, std::size_t) {}
void AesDecryptCBC(const uint8_t*, int, uint8_t*, const uint8_t*, uint8_t*, std::size_t) {}
void AesCFB8(const uint8_t*, int, uint8_t*, const uint8_t*, uint8_t*, std::size_t, bool) {}
void AesEncryptBlocksWide(const uint8_t*, int, const uint8_t*, uint8_t*, std::size_t) {}
void AesDecryptBlocksWide(const uint8_t*, int, const uint8_t*, uint8_t*, std::size_t) {}
void AesDecryptCBCWide(const uint8_t*, int, uint8_t*, const uint8_t*, uint8_t*, std::size_t) {}

#endif

} // namespace kastelo::dcp_hw
