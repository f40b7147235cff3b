#include "masking/text_secrets.hpp"

#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "masking/byte_block.hpp"
#include "masking/char_class.hpp"
#include "masking/name_run.hpp"
#include "masking/trigger_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {
namespace {

constexpr std::string_view masked_text = "[MASKED]";

constexpr bool ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_quote(char c) noexcept { return c == '"' || c == '\''; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool scheme_character(char c) noexcept {
    return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Tables by byte of what the scan steps over, true only for ASCII characters: a byte above
// 0x7F stops the fast loops, which then go on character by character.
template <class Accepts> constexpr std::array<bool, 256> make_byte_table(Accepts accepts) {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 128; ++c) {
        table[c] = accepts(static_cast<char>(c));
    }
    return table;
}
// Name characters among ASCII: letters, digits, `_`, `-` and `.`.
constexpr std::array<bool, 256> ascii_name = make_byte_table(
    [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.'; });
constexpr std::array<bool, 256> ascii_space =
    make_byte_table([](char c) { return ascii_class(static_cast<unsigned char>(c)).space; });
// What ends a URL's authority among ASCII: `/`, `?`, `#`, `@` or a space.
constexpr std::array<bool, 256> ascii_authority_end = make_byte_table([](char c) {
    return c == '/' || c == '?' || c == '#' || c == '@' ||
           ascii_class(static_cast<unsigned char>(c)).space;
});

constexpr std::size_t block_size = 16;

// One bit per byte of the sixteen at `block` that may end a URL's authority: `/`, `?`, `#`,
// `@`, every byte up to the space (the ASCII white space among them) and every byte above
// 0x7F, which the signed comparison takes for negative.
unsigned authority_candidates(const char* block) noexcept {
    __m128i bytes = load_block(block);
    __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(' ' + 1));
    __m128i path = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('?')));
    __m128i other = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('#')),
                                 _mm_cmpeq_epi8(bytes, _mm_set1_epi8('@')));
    return block_bits(_mm_or_si128(low, _mm_or_si128(path, other)));
}

// What ends a value that is not quoted, among ASCII: a space, and after a name=value `&`,
// `;` or `,`, after a quoted name `,;&}])` as well.
constexpr std::array<bool, 256> value_end = make_byte_table([](char c) {
    return c == '&' || c == ';' || c == ',' || ascii_class(static_cast<unsigned char>(c)).space;
});
constexpr std::array<bool, 256> quoted_value_end = make_byte_table([](char c) {
    return value_end[static_cast<unsigned char>(c)] || c == '}' || c == ']' || c == ')';
});

struct Span {
    std::size_t start;
    std::size_t finish;
    std::size_t resume;
};

// One text being scanned: its UTF-8 bytes, where its lines start and where values must end.
class Scan {
  public:
    Scan(std::string_view text, const MaskRules& rules, bool from_bytes)
        : text_(text), rules_(rules), end_(text.size()), from_bytes_(from_bytes) {
        if (from_bytes) {
            frame_bytes_text();
        }
    }

    // Whether the trigger at `trigger`, which is no `b`, may start a match, as far as it can be
    // told at a glance: false for an `=` or a `:` whose every match needs the name just before
    // it to match (name_rules_only()), when no name can be there (an ASCII byte before it that
    // is neither a name's nor a space or a quote, or none), or when the name is a run of ASCII
    // name characters that does not match, or that is a `:`'s not at a line's start. Asked with
    // the name read from the start of the text: where the scan would read it from further on
    // (the scan has moved past a trigger that ends in the name, a `b`), it is cut, and a cut
    // name starts no match, for every rule needs a name or scheme to start where no name
    // character comes before it; and a trigger dropped here, which is no name, space, quote or
    // scheme character, stops every search back from the next one as it would when kept.
    [[nodiscard]] bool may_match(std::size_t trigger) const {
        if (!name_rules_only(trigger)) {
            return true;
        }
        auto before = trigger > 0 ? static_cast<unsigned char>(text_[trigger - 1]) : 0U;
        if (!ascii_name[before]) {
            return before >= 0x80 || ascii_space[before] || is_quote(static_cast<char>(before));
        }
        // One block serves both: where the name starts, and the memo's key of it.
        __m128i ending = block_ending(text_, trigger);
        unsigned stops = ~name_bits(ending) & 0xFFFFU;
        if (stops == 0) {
            return true; // a name of sixteen bytes or more, for the scan to judge
        }
        std::size_t start = trigger + static_cast<std::size_t>(std::bit_width(stops)) - 16;
        if (start > 0 && static_cast<unsigned char>(text_[start - 1]) >= 0x80) {
            return true;
        }
        if (text_[trigger] == ':' && !line_starts_at(start)) {
            return false;
        }
        return plain_name_matches(start, trigger, ending);
    }

    // The spans, left to right, from the triggers that `triggers` kept (may_match()).
    std::vector<std::pair<std::size_t, std::size_t>> spans(const Triggers& triggers) {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        std::size_t at = 0;
        while (at < text_.size()) {
            std::size_t trigger = triggers.next(at);
            if (trigger >= text_.size()) {
                break;
            }
            std::optional<Span> span;
            if (name_rules_only(trigger)) {
                NameBefore name = name_before(at, trigger);
                if (!name.matches) {
                    at = trigger + 1;
                    continue;
                }
                span = plain_name_rule(name.plain_start, trigger);
            }
            if (!span) {
                span = match_before(at, trigger);
            }
            if (span) {
                found.emplace_back(span->start, span->finish);
                at = span->resume;
            } else {
                at = trigger + 1; // a trigger is one ASCII byte
            }
        }
        return found;
    }

  private:
    // Steps back from `at`, not below `from`, over the characters that `accepts`.
    template <class Accepts>
    std::size_t back_over(std::size_t from, std::size_t at, Accepts accepts) const {
        while (at > from) {
            // Nearly every character stepped over is ASCII, one byte.
            std::size_t before = static_cast<unsigned char>(text_[at - 1]) < 0x80
                                     ? at - 1
                                     : std::max(start_before(at), from);
            if (!accepts(before)) {
                break;
            }
            at = before;
        }
        return at;
    }

    // Whether every match whose first trigger is `trigger` needs the name just before it to
    // match: so for an `=`, and a `:` that opens no `://` with userinfo after it. The str() of
    // bytes, whose values end before its closing quote, always takes the whole way.
    bool name_rules_only(std::size_t trigger) const {
        char c = text_[trigger];
        return !from_bytes_ && (c == '=' || (c == ':' && !opens_userinfo(trigger)));
    }
    bool opens_userinfo(std::size_t colon) const {
        // Most colons open no URL: two byte tests rather than a comparison call.
        if (colon + 2 >= text_.size() || text_[colon + 1] != '/' || text_[colon + 2] != '/') {
            return false;
        }
        std::size_t finish = userinfo_end(colon + 3);
        return finish < text_.size() && text_[finish] == '@';
    }
    static constexpr std::size_t nowhere = std::string_view::npos;
    struct NameBefore {
        bool matches;
        // Where the name starts when it is a run of ASCII name characters right before the
        // trigger; `nowhere` otherwise.
        std::size_t plain_start = nowhere;
    };
    // Whether the name before `trigger` (past blanks, inside quotes when it is quoted) matches.
    // A header line, a name=value and a quoted name all need it before anything else, and
    // most names of a payload's text match no key: this is the one test such a trigger costs.
    // Outside quotes, a name before a `:` can only be a header's, right before it at the
    // start of a line.
    NameBefore name_before(std::size_t from, std::size_t trigger) const {
        // Nearly always an ASCII name ends right at the trigger, or an ASCII byte that can
        // neither end a name nor come between one and its trigger (a space, a quote) does:
        // those are decided here with a byte test and the block search of the name.
        auto before = trigger > from ? static_cast<unsigned char>(text_[trigger - 1]) : 0U;
        if (ascii_name[before]) {
            NameRun run = ascii_name_run(text_, from, trigger);
            if (!run.stopped_by_other) {
                bool header = text_[trigger] == '=' || line_starts_at(run.start);
                return {header && matches(run.start, trigger), run.start};
            }
        } else if (before < 0x80 && !ascii_space[before] && !is_quote(static_cast<char>(before))) {
            return {false};
        }
        std::size_t end = quick_back_over(from, trigger, ascii_space,
                                          [this](std::size_t at) { return space_at(at); });
        bool quoted = end > from && is_quote(text_[end - 1]);
        if (quoted) {
            --end;
        } else if (text_[trigger] == ':' && end != trigger) {
            return {false};
        }
        std::size_t start = name_start(from, end);
        bool header = quoted || text_[trigger] == '=' || line_starts_at(start);
        return {start < end && header && matches(start, end)};
    }
    // The match of a plain name (NameBefore) that matched, found the short way when it is
    // the header line or the name=value the name starts: at the name's start, the leftmost
    // place match_before() would try, every rule before that one fails, as the name runs
    // on to the trigger. Nothing when the rule finds no value; match_before() then decides.
    std::optional<Span> plain_name_rule(std::size_t start, std::size_t trigger) const {
        if (start == nowhere) {
            return std::nullopt;
        }
        std::optional<Span> span = text_[trigger] == '=' ? name_value(start) : header_line(start);
        if (span) {
            span->resume = std::max(span->resume, start + 1);
        }
        return span;
    }
    // Where the name that ends at `end` starts, not below `from`: its ASCII run found a block
    // at a time, any other character judged on its own.
    std::size_t name_start(std::size_t from, std::size_t end) const {
        NameRun run = ascii_name_run(text_, from, end);
        if (!run.stopped_by_other) {
            return run.start;
        }
        return back_over(from, run.start, [this](std::size_t at) { return name_character_at(at); });
    }
    // back_over, going through ASCII by `ascii` (a byte table) before it takes a character
    // at a time: the spaces before a trigger are nearly always ASCII, and nearly always none.
    template <class Accepts>
    std::size_t quick_back_over(std::size_t from, std::size_t at,
                                const std::array<bool, 256>& ascii, Accepts accepts) const {
        while (at > from && ascii[static_cast<unsigned char>(text_[at - 1])]) {
            --at;
        }
        if (at > from && static_cast<unsigned char>(text_[at - 1]) >= 0x80) {
            return back_over(from, at, accepts);
        }
        return at;
    }

    // The first match, from `from` on, whose first trigger is `trigger`. Before its trigger a
    // match holds only its name (header line, name=value, with blanks before the `=`), its
    // scheme (userinfo), or a quoted name and white space; so it can start only where one of
    // those ends at the trigger, or at the trigger itself (Bearer, Basic). Each such place is
    // tried with every rule, leftmost first.
    std::optional<Span> match_before(std::size_t from, std::size_t trigger) {
        auto space = [this](std::size_t position) { return space_at(position); };
        auto name = [this](std::size_t position) { return name_character_at(position); };
        auto scheme = [this](std::size_t position) { return scheme_character(text_[position]); };
        std::size_t spaced = back_over(from, trigger, space);
        std::array<std::size_t, 4> starts = {
            back_over(from, spaced, name),
            back_over(from, trigger, scheme),
            trigger,
            trigger,
        };
        // A quoted name: its closing quote before the spaces, its opening one before the name.
        if (spaced > from && is_quote(text_[spaced - 1])) {
            std::size_t opened = back_over(from, spaced - 1, name);
            if (opened > from && text_[opened - 1] == text_[spaced - 1]) {
                starts[3] = opened - 1;
            }
        }
        std::ranges::sort(starts);
        for (std::size_t index = 0; index < starts.size(); ++index) {
            std::size_t start = starts[index];
            if (index > 0 && start == starts[index - 1]) {
                continue;
            }
            if (std::optional<Span> span = rule_at(start)) {
                span->resume = std::max(span->resume, start + character_size(start));
                return span;
            }
        }
        return std::nullopt;
    }

    // The str() of bytes: `b'...'` or `bytearray(b'...')`, either quote.
    void frame_bytes_text() {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> frames = {{
            {"b'", "'"},
            {"b\"", "\""},
            {"bytearray(b'", "')"},
            {"bytearray(b\"", "\")"},
        }};
        for (auto [prefix, suffix] : frames) {
            if (text_.size() >= prefix.size() + suffix.size() && text_.starts_with(prefix) &&
                text_.ends_with(suffix)) {
                start_ = prefix.size();
                end_ = text_.size() - suffix.size();
                return;
            }
        }
    }

    // ASCII is read from a table here, inline: nearly every character of a payload's text is.
    std::size_t character_size(std::size_t at) const noexcept {
        return static_cast<unsigned char>(text_[at]) < 0x80 ? 1 : decode_at(text_, at).size;
    }
    CharClass class_at(std::size_t at) const {
        auto byte = static_cast<unsigned char>(text_[at]);
        return byte < 0x80 ? ascii_class(byte) : class_of(decode_at(text_, at).code_point);
    }
    std::size_t start_before(std::size_t at) const noexcept {
        std::size_t before = at - 1;
        while (before > 0 && (static_cast<unsigned char>(text_[before]) & 0xC0) == 0x80) {
            --before;
        }
        return before;
    }
    bool name_character_at(std::size_t at) const {
        auto byte = static_cast<unsigned char>(text_[at]);
        if (byte < 0x80) {
            return ascii_name[byte];
        }
        return class_of(decode_at(text_, at).code_point).alnum;
    }
    // Whether the character that ends just before `at`, which is not 0, is a name character.
    bool name_character_before(std::size_t at) const {
        auto byte = static_cast<unsigned char>(text_[at - 1]);
        if (byte < 0x80) {
            return ascii_name[byte];
        }
        return name_character_at(start_before(at));
    }
    bool space_at(std::size_t at) const { return class_at(at).space; }

    bool line_starts_at(std::size_t at) const noexcept {
        if (at == start_ || (at > 0 && text_[at - 1] == '\n')) {
            return true;
        }
        return from_bytes_ && at >= 2 && text_.substr(at - 2, 2) == "\\n";
    }
    bool line_ends_at(std::size_t at) const noexcept {
        if (at >= end_ || text_[at] == '\r' || text_[at] == '\n') {
            return true;
        }
        return from_bytes_ && (text_.substr(at, 2) == "\\r" || text_.substr(at, 2) == "\\n");
    }
    // Where the name that starts at `at` ends, or nothing when none starts there.
    std::optional<std::size_t> name_end(std::size_t at) const {
        if (at > 0 && name_character_before(at)) {
            return std::nullopt;
        }
        std::size_t end = at;
        while (end < end_ && name_character_at(end)) {
            end += character_size(end);
        }
        return end > at ? std::optional(end) : std::nullopt;
    }
    // matches() of the name that nearly every trigger asks about, the memo's lookup inline;
    // `ending` is block_ending() of `to`, `to - from` at most NameMemo::longest.
    bool plain_name_matches(std::size_t from, std::size_t to, __m128i ending) const {
        NameMemo* names = rules_.names();
        if (names == nullptr) {
            return matches(from, to);
        }
        return names->verdict_of_block(ending, text_, from, to, [this](std::string_view name) {
            return rules_.matches(name);
        });
    }
    bool matches(std::size_t from, std::size_t to) const {
        return rules_.name_matches(text_, from, to);
    }
    std::size_t skip_blanks(std::size_t at) const noexcept {
        while (at < end_ && is_blank(text_[at])) {
            ++at;
        }
        return at;
    }
    std::size_t skip_spaces(std::size_t at) const {
        while (at < end_ && space_at(at)) {
            at += character_size(at);
        }
        return at;
    }
    // The quote closing the string opened at `at`, backslash escapes skipped; the end of the
    // text when it is never closed.
    std::size_t quoted_end(std::size_t at) const noexcept {
        char quote = text_[at];
        for (++at; at < text_.size(); ++at) {
            if (text_[at] == '\\') {
                ++at;
            } else if (text_[at] == quote) {
                return at;
            }
        }
        return text_.size();
    }
    // Past the bracket closing the one at `at`, quoted strings skipped; the end of the text
    // when it is never closed.
    std::size_t bracketed_end(std::size_t at) const noexcept {
        int depth = 0;
        while (at < text_.size()) {
            char c = text_[at];
            if (is_quote(c)) {
                at = quoted_end(at) + 1;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return at + 1;
            }
            ++at;
        }
        return text_.size();
    }
    // The end of a value that runs to a space or an ASCII byte of `stops` (a byte table that
    // holds the ASCII spaces too).
    std::size_t run_end(std::size_t at, const std::array<bool, 256>& stops) const {
        return run_to(at, end_, stops);
    }
    // Where a run from `at` meets a space or an ASCII byte of `stops` (which holds the ASCII
    // spaces), `limit` at the latest.
    std::size_t run_to(std::size_t at, std::size_t limit,
                       const std::array<bool, 256>& stops) const {
        while (at < limit) {
            auto byte = static_cast<unsigned char>(text_[at]);
            if (byte < 0x80) {
                if (stops[byte]) {
                    break;
                }
                ++at;
            } else if (space_at(at)) {
                break;
            } else {
                at += character_size(at);
            }
        }
        return at;
    }
    static std::optional<Span> span_of(std::size_t start, std::size_t finish) {
        if (finish <= start) {
            return std::nullopt;
        }
        return Span{start, finish, finish};
    }
    std::optional<Span> quoted_value(std::size_t at) const {
        std::size_t close = quoted_end(at);
        if (close <= at + 1) {
            return std::nullopt;
        }
        return Span{at + 1, close, close + 1};
    }

    std::optional<Span> rule_at(std::size_t at) {
        char c = text_[at];
        if (line_starts_at(at)) {
            if (std::optional<Span> span = header_line(at)) {
                return span;
            }
        }
        if (ascii_letter(c)) {
            if (std::optional<Span> span = userinfo(at)) {
                return span;
            }
        }
        if (is_quote(c)) {
            if (std::optional<Span> span = quoted_name(at)) {
                return span;
            }
        }
        if (std::optional<Span> span = name_value(at)) {
            return span;
        }
        if (folded(c) == 'b') {
            return scheme_token(at);
        }
        return std::nullopt;
    }

    std::optional<Span> header_line(std::size_t at) const {
        std::optional<std::size_t> end = name_end(at);
        if (!end || *end >= end_ || text_[*end] != ':' || !matches(at, *end)) {
            return std::nullopt;
        }
        std::size_t value = skip_blanks(*end + 1);
        std::size_t finish = value;
        while (!line_ends_at(finish)) {
            ++finish;
        }
        return span_of(value, finish);
    }

    // Where the userinfo that starts at `first` ends: its `@`, or where the authority ends
    // without one.
    std::size_t userinfo_end(std::size_t first) const {
        std::size_t finish = first;
        // Sixteen bytes at a time up to the first byte that may end it; that one, any byte
        // above 0x7F and the text's last bytes are judged one by one below.
        while (finish + block_size <= text_.size()) {
            unsigned stops = authority_candidates(text_.data() + finish);
            if (stops == 0) {
                finish += block_size;
                continue;
            }
            finish += static_cast<std::size_t>(std::countr_zero(stops));
            auto byte = static_cast<unsigned char>(text_[finish]);
            if (byte >= 0x80 || ascii_authority_end[byte]) {
                break;
            }
            ++finish; // a control character that is no space
        }
        return run_to(finish, text_.size(), ascii_authority_end);
    }

    std::optional<Span> userinfo(std::size_t at) const {
        if (at > 0 && scheme_character(text_[at - 1])) {
            return std::nullopt;
        }
        std::size_t end = at;
        while (end < text_.size() && scheme_character(text_[end])) {
            ++end;
        }
        if (text_.substr(end, 3) != "://") {
            return std::nullopt;
        }
        std::size_t first = end + 3;
        std::size_t finish = userinfo_end(first);
        if (finish < text_.size() && text_[finish] == '@') {
            return span_of(first, finish);
        }
        return std::nullopt;
    }

    std::optional<Span> quoted_name(std::size_t at) const {
        char quote = text_[at];
        std::size_t end = at + 1;
        while (end < text_.size() && name_character_at(end)) {
            end += character_size(end);
        }
        if (end == at + 1 || end >= text_.size() || text_[end] != quote) {
            return std::nullopt;
        }
        std::size_t value = skip_spaces(end + 1);
        if (value >= text_.size() || (text_[value] != ':' && text_[value] != '=') ||
            !matches(at + 1, end)) {
            return std::nullopt;
        }
        value = skip_spaces(value + 1);
        if (value >= text_.size()) {
            return std::nullopt;
        }
        if (is_quote(text_[value])) {
            return quoted_value(value);
        }
        if (text_[value] == '{' || text_[value] == '[') {
            return span_of(value, bracketed_end(value));
        }
        return span_of(value, run_end(value, quoted_value_end));
    }

    std::optional<Span> name_value(std::size_t at) const {
        std::optional<std::size_t> end = name_end(at);
        if (!end) {
            return std::nullopt;
        }
        std::size_t value = skip_blanks(*end);
        if (value >= end_ || text_[value] != '=' || !matches(at, *end)) {
            return std::nullopt;
        }
        value = skip_blanks(value + 1);
        if (value >= end_) {
            return std::nullopt;
        }
        if (is_quote(text_[value])) {
            return quoted_value(value);
        }
        return span_of(value, run_end(value, value_end));
    }

    std::optional<Span> scheme_token(std::size_t at) const {
        if (at > 0 && name_character_before(at)) {
            return std::nullopt;
        }
        for (std::string_view word : {std::string_view("bearer"), std::string_view("basic")}) {
            if (at + word.size() > text_.size()) {
                continue;
            }
            bool same = true;
            for (std::size_t offset = 0; offset < word.size(); ++offset) {
                char c = text_[at + offset];
                same = same && ascii_letter(c) && folded(c) == word[offset];
            }
            if (!same) {
                continue;
            }
            std::size_t token = skip_blanks(at + word.size());
            if (token == at + word.size()) {
                return std::nullopt;
            }
            return span_of(token, run_end(token, ascii_space));
        }
        return std::nullopt;
    }

    std::string_view text_;
    const MaskRules& rules_;
    std::size_t start_ = 0; // where the first line starts
    std::size_t end_;       // where every value and line ends at the latest
    bool from_bytes_;
};

// The text with `spans` replaced, as a new str made from one buffer: on the stack when the
// output is short, as nearly every one is.
Ref replaced(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
             const char* errors) {
    constexpr std::size_t in_place = 512;
    std::size_t bound = text.size() + spans.size() * masked_text.size();
    // Left unset: every byte read from it is written first.
    std::array<char, in_place> local; // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::string heap;
    char* out = local.data();
    if (bound > in_place) {
        heap.resize(bound);
        out = heap.data();
    }
    std::size_t written = 0;
    auto put = [&](std::string_view piece) {
        std::memcpy(out + written, piece.data(), piece.size());
        written += piece.size();
    };
    std::size_t last = 0;
    for (auto [start, finish] : spans) {
        put(text.substr(last, start - last));
        put(masked_text);
        last = finish;
    }
    put(text.substr(last));
    return must(PyUnicode_DecodeUTF8(out, static_cast<Py_ssize_t>(written), errors));
}

// The masked copy of the UTF-8 `view`, whose candidates `triggers` holds (and keeps, of them,
// the triggers that may start a match), when the scan finds a span in it; else an empty Ref.
// `errors`: how its UTF-8 is decoded again.
Ref masked_view(std::string_view view, Triggers& triggers, const MaskRules& rules, bool from_bytes,
                const char* errors) {
    Scan scan(view, rules, from_bytes);
    if (!triggers.retain([&scan](std::size_t at) { return scan.may_match(at); })) {
        return {};
    }
    auto spans = scan.spans(triggers);
    if (spans.empty()) {
        return {};
    }
    return replaced(view, spans, errors);
}

// masked_view() of the UTF-8 `view` once its candidates are found, when it holds any.
// Nearly every str holds none: its one read is all it costs. Most of a payload's str values are
// shorter than a chunk; their bits, one word, are found before any table of them is made.
[[gnu::always_inline]] inline Ref masked_copy(std::string_view view, const MaskRules& rules,
                                              bool from_bytes, const char* errors) {
    if (view.size() < 32) {
        std::uint32_t bits = trigger_detail::short_text_bits(view);
        if (bits == 0) {
            return {};
        }
        Triggers triggers(view, bits);
        return masked_view(view, triggers, rules, from_bytes, errors);
    }
    Triggers triggers(view);
    if (!triggers.any()) {
        return {};
    }
    return masked_view(view, triggers, rules, from_bytes, errors);
}

// A str holding lone surrogates has no UTF-8 of its own: it is read and made again with them
// passed through, as three bytes each, which the scan takes for characters of no class.
[[gnu::noinline]] Ref masked_with_surrogates(PyObject* text, const MaskRules& rules,
                                             bool from_bytes) {
    interpreter_call(PyErr_Clear);
    Ref encoded = must(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) != 0) {
        raise_fault("Python API call failed");
    }
    return masked_copy({bytes, static_cast<std::size_t>(size)}, rules, from_bytes, "surrogatepass");
}

} // namespace

Ref masked_secrets(PyObject* text, const MaskRules& rules, bool from_bytes) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        return masked_with_surrogates(text, rules, from_bytes);
    }
    return masked_copy({utf8, static_cast<std::size_t>(size)}, rules, from_bytes, nullptr);
}

} // namespace tamblor
