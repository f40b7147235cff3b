// The one pass over a text that finds its trigger candidates: thirty-two bytes at a time, with
// AVX2 where the processor has it, else as two blocks of sixteen with SSE2, which every x86-64
// processor has.
#include "binding/processor_features.hpp"
#include "masking/byte_block.hpp"
#include "masking/trigger_search.hpp"

#include <immintrin.h>

#include <array>

namespace tamblor::trigger_detail {
namespace {

constexpr std::size_t chunk = 32;

// The candidate bytes of the sixteen at `block`, one bit each, lowest first.
inline std::uint32_t block_candidates(const char* block) noexcept {
    __m128i bytes = load_block(block);
    __m128i lowered = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    __m128i punctuation = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')));
    __m128i other = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('@')),
                                 _mm_cmpeq_epi8(lowered, _mm_set1_epi8('b')));
    return block_bits(_mm_or_si128(punctuation, other));
}

inline std::uint32_t narrow_chunk(const char* at) noexcept {
    return block_candidates(at) | (block_candidates(at + 16) << 16U);
}

[[gnu::target("avx2")]] inline std::uint32_t wide_chunk(const char* at) noexcept {
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i lowered = _mm256_or_si256(bytes, _mm256_set1_epi8(0x20));
    __m256i punctuation = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('=')),
                                          _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(':')));
    __m256i other = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('@')),
                                    _mm256_cmpeq_epi8(lowered, _mm256_set1_epi8('b')));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(punctuation, other)));
}

// Every chunk read in place; the last one, when the text does not end on a chunk, read as
// the text's last thirty-two bytes with those already read shifted out.
template <std::uint32_t (*read)(const char*)>
[[gnu::always_inline]] inline bool chunked_bits(std::string_view text,
                                                std::uint32_t* words) noexcept {
    if (text.size() < chunk) {
        words[0] = short_text_bits(text);
        return words[0] != 0;
    }
    std::uint32_t any = 0;
    std::size_t at = 0;
    for (; at + chunk <= text.size(); at += chunk) {
        std::uint32_t word = read(text.data() + at);
        words[at / chunk] = word;
        any |= word;
    }
    if (at < text.size()) {
        std::size_t last = text.size() - chunk;
        std::uint32_t word = read(text.data() + last) >> (at - last);
        words[at / chunk] = word;
        any |= word;
    }
    return any != 0;
}

bool narrow_bits(std::string_view text, std::uint32_t* words) noexcept {
    return chunked_bits<narrow_chunk>(text, words);
}

[[gnu::target("avx2")]] bool wide_bits(std::string_view text, std::uint32_t* words) noexcept {
    return chunked_bits<wide_chunk>(text, words);
}

// The candidate bytes as a table, for the texts too short for a block of sixteen: reading
// them a byte at a time costs less than copying them into a block.
constexpr std::array<bool, 256> candidate_byte = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'=', ':', '@', 'b', 'B'}) {
        table[c] = true;
    }
    return table;
}();

} // namespace

// Sixteen bytes or more are read as the text's first and last sixteen, the overlap of the two
// shifted out.
std::uint32_t short_text_bits(std::string_view text) noexcept {
    constexpr std::size_t block = 16;
    if (text.size() >= block) {
        const char* bytes = text.data();
        std::size_t last = text.size() - block;
        return block_candidates(bytes) | (block_candidates(bytes + last) << last);
    }
    std::uint32_t bits = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bits |= std::uint32_t{candidate_byte[static_cast<unsigned char>(text[at])]} << at;
    }
    return bits;
}

bool candidate_bits(std::string_view text, std::uint32_t* words) noexcept {
    return processor_has_avx2 ? wide_bits(text, words) : narrow_bits(text, words);
}

} // namespace tamblor::trigger_detail
