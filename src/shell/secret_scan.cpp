#include "shell/secret_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>

#include "base/ascii.h"
#include "base/hex.h"
#include "shell/secrets.h"

namespace kestrun {

namespace {

// A piece with fewer distinct bytes than this (a run of "0", a padding of "=") is not worth
// looking for.
constexpr int kDistinctInPiece = 4;

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_indent(char c) { return c == ' ' || c == '\t'; }
bool is_base64_char(char c) { return ascii_is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_'; }

// One bit per byte of a view.
class Bits {
public:
    explicit Bits(size_t count) : words_((count + 63) / 64, 0) {}
    bool operator[](size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
    void set(size_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
    void set(size_t from, size_t to) {
        for (; from < to; ++from) set(from);
    }
    bool any() const {
        return std::ranges::any_of(words_, [](uint64_t word) { return word != 0; });
    }

private:
    std::vector<uint64_t> words_;
};

// A byte of the view: the byte read, and the `width` bytes of the text from `from` behind it.
struct ViewByte {
    char byte = 0;
    size_t from = 0;
    uint8_t width = 1;
    bool line_start = false;  // a line break was left out before it
};

// A byte of the view as read from the text: the byte and how many bytes of the text stand for it.
using EscapedByte = std::pair<char, uint8_t>;

// The byte a JSON escape at `at` stands for, and its length; nullopt where none begins.
std::optional<EscapedByte> json_escaped_byte(std::string_view text, size_t at) {
    if (text[at] != '\\' || at + 1 >= text.size()) return std::nullopt;
    const char next = text[at + 1];
    if (next == '\\' || next == '/' || next == '"') return std::pair{next, uint8_t{2}};
    if (next != 'u' || at + 6 > text.size()) return std::nullopt;
    const auto code = from_hex(text.substr(at + 2, 4));
    if (!code || (*code)[0] != 0 || static_cast<unsigned char>((*code)[1]) >= 0x80) return std::nullopt;
    return std::pair{(*code)[1], uint8_t{6}};
}

// Calls `each` with every byte of the view of `text`: the text as a secret may be hidden in
// it, each "%XX", JSON "\u00XX" (ASCII) and JSON "\\", "\/", "\"" decoded to its byte, and
// every line break (with the indentation after it) left out, so that a secret escaped or
// wrapped reads whole. Walked again to write the answer rather than kept.
template <class Each>
void walk_view(std::string_view text, Each&& each) {
    bool after_break = false;
    for (size_t at = 0; at < text.size();) {
        if (is_line_break(text[at])) {
            while (at < text.size() && is_line_break(text[at])) ++at;
            while (at < text.size() && is_indent(text[at])) ++at;
            after_break = true;
            continue;
        }
        ViewByte byte{text[at], at, 1, std::exchange(after_break, false)};
        if (const auto escaped = percent_escape_at(text, at)) {
            byte.byte = *escaped;
            byte.width = 3;
        } else if (const auto json_byte = json_escaped_byte(text, at)) {
            byte.byte = json_byte->first;
            byte.width = json_byte->second;
        }
        each(byte);
        at += byte.width;
    }
}

struct View {
    explicit View(std::string_view text) : line_start(text.size()) {
        bytes.reserve(text.size());
        walk_view(text, [&](const ViewByte& b) {
            if (b.line_start) line_start.set(bytes.size());
            bytes.push_back(b.byte);
        });
    }
    size_t size() const { return bytes.size(); }
    bool starts_line(size_t i) const { return i == 0 || i >= size() || line_start[i]; }
    bool starts_word(size_t i) const { return starts_line(i) || !ascii_is_alnum(bytes[i - 1]); }
    bool ends_word(size_t end) const { return end >= size() || line_start[end] || !ascii_is_alnum(bytes[end]); }

    std::string bytes;
    Bits line_start;
};

// Marks runs given in the order of their ends, each byte once however they overlap. Runs
// are at most `longest` bytes, so those ending further back than that are let go.
class RunMarker {
public:
    RunMarker(Bits& bits, size_t longest) : bits_(bits), longest_(longest) {}

    void add(size_t from, size_t to) {
        while (!runs_.empty() && runs_.front().second + longest_ < to) runs_.pop_front();
        size_t unmarked_to = to;
        while (!runs_.empty() && runs_.back().second >= from) {
            const auto [start, end] = runs_.back();
            runs_.pop_back();
            bits_.set(std::max(end, from), unmarked_to);
            unmarked_to = std::min(unmarked_to, start);
            from = std::min(from, start);
        }
        bits_.set(from, unmarked_to);
        runs_.emplace_back(from, to);
    }

private:
    Bits& bits_;
    size_t longest_;
    std::deque<std::pair<size_t, size_t>> runs_;  // marked, apart, in order
};

// The Base64 word around a run found in a Base64 shape: marked in `words` from the run's
// start back and from its end on, over neither a line's start nor a byte already marked.
// `words_end` is where the last word marked ended: a run ending before it is in that word.
void mark_base64_word(const View& view, size_t from, size_t to, Bits& words, size_t& words_end) {
    for (size_t at = from; at > 0 && !view.starts_line(at) && is_base64_char(view.bytes[at - 1]) && !words[at - 1]; --at)
        words.set(at - 1);
    if (to < words_end) return;
    for (words_end = to; words_end < view.size() && !view.starts_line(words_end) && is_base64_char(view.bytes[words_end]);
         ++words_end)
        words.set(words_end);
}

// Whether the view's last kSecretPiece bytes up to `end` hold enough distinct bytes to be
// a piece worth looking for, kept as the view is read.
class PieceWorth {
public:
    // Reads `byte` at `end - 1`; whether the piece ending with it is worth looking for.
    bool read(const View& view, size_t end) {
        if (counts_[static_cast<unsigned char>(view.bytes[end - 1])]++ == 0) ++distinct_;
        if (end > kSecretPiece && --counts_[static_cast<unsigned char>(view.bytes[end - 1 - kSecretPiece])] == 0)
            --distinct_;
        return end >= kSecretPiece && distinct_ >= kDistinctInPiece;
    }

private:
    std::array<uint32_t, 256> counts_{};
    int distinct_ = 0;
};

// Marks in `pieces` every run of the view that stands in a shape and holds a piece worth
// looking for (each as wide as it stands), and every Whole shape standing whole; in
// `words`, the Base64 words around runs of Base64 shapes. One step of the automaton per byte.
void mark_pieces(const View& view, const SecretAutomaton& automaton, Bits& pieces, Bits& words) {
    RunMarker marker(pieces, automaton.longest());
    PieceWorth worth;
    std::optional<size_t> worth_from;  // where the last piece worth looking for begins
    size_t words_end = 0;
    SecretAutomaton::Position at;
    for (size_t end = 1; end <= view.size(); ++end) {
        if (worth.read(view, end)) worth_from = end - kSecretPiece;
        at = automaton.step(at, static_cast<unsigned char>(view.bytes[end - 1]));
        const size_t from = end - at.length;
        if (at.length >= kSecretPiece && worth_from && *worth_from >= from) {
            marker.add(from, end);
            if (automaton.kinds(at) & static_cast<uint8_t>(ShapeKind::Base64))
                mark_base64_word(view, from, end, words, words_end);
        }
        if (const auto whole = automaton.whole_length(at)) marker.add(end - whole, end);
    }
}

// The split edges of one key: `first` .. `last` in the index's list, by part.
struct EdgeRange {
    const SplitEdge* first = nullptr;
    const SplitEdge* last = nullptr;
    bool empty() const { return first == last; }
    size_t size() const { return static_cast<size_t>(last - first); }
};

EdgeRange edges_at(const std::vector<SplitEdge>& edges, std::string_view key) {
    const auto [first, last] =
        std::ranges::equal_range(edges, key, {}, [](const SplitEdge& e) { return std::string_view(e.key); });
    return {edges.data() + (first - edges.begin()), edges.data() + (last - edges.begin())};
}

// The edge of `range` whose part is `part`, or null.
const SplitEdge* edge_with_part(EdgeRange range, std::string_view part) {
    const auto at = std::lower_bound(range.first, range.last, part,
                                     [](const SplitEdge& e, std::string_view p) { return std::string_view(e.part) < p; });
    return at != range.last && at->part == part ? at : nullptr;
}

// The parts of a key's edges found so far in one search: each edge is marked once, where
// it is found first.
class FoundEdges {
public:
    // Whether `edge` was not found before; it is from now on.
    bool first_time(const SplitEdge* edge) {
        if (std::ranges::find(found_, edge) != found_.end()) return false;
        found_.push_back(edge);
        return true;
    }
    size_t count() const { return found_.size(); }

private:
    std::vector<const SplitEdge*> found_;
};

// The rests of a split secret's end looked for on the lines after a line that ended with
// one of its pieces: the edges of that piece, looked for together.
struct Wanted {
    EdgeRange edges;
    FoundEdges found;
    int lines = 0;  // line starts passed, the one it was wanted from included
};

// Marks each wanted end that stands at `at` as a word and was not found before. Whether
// the search is over (the lines it looks on passed, or every end found).
bool search_wanted(const View& view, size_t at, Wanted& wanted, Bits& parts) {
    if (view.starts_line(at)) ++wanted.lines;
    if (wanted.lines > kSplitSecretLines + 1) return true;
    if (view.starts_word(at)) {
        for (size_t length = 1; length < kSecretPiece && at + length <= view.size(); ++length) {
            if (!view.ends_word(at + length)) continue;
            const auto* edge = edge_with_part(wanted.edges, std::string_view(view.bytes).substr(at, length));
            if (edge && wanted.found.first_time(edge)) parts.set(at, at + length);
        }
    }
    return wanted.lines == kSplitSecretLines + 1 || wanted.found.count() == wanted.edges.size();
}

// Marks the rest of each start of `edges` on the nearest of `line_starts` (the nearest
// last) that ends with it as a word.
void mark_heads(const View& view, EdgeRange edges, const std::deque<size_t>& line_starts, Bits& parts) {
    FoundEdges found;
    for (auto line = line_starts.rbegin(); line != line_starts.rend() && found.count() < edges.size(); ++line) {
        for (size_t length = 1; length < kSecretPiece && length <= *line; ++length) {
            const size_t from = *line - length;
            if (!view.starts_word(from)) continue;
            const auto* edge = edge_with_part(edges, std::string_view(view.bytes).substr(from, length));
            if (edge && found.first_time(edge)) parts.set(from, *line);
        }
    }
}

// Where the runs of marked pieces stand around the byte read, kept as the view is read.
class PieceRuns {
public:
    PieceRuns(const View& view, const Bits& pieces) : view_(view), pieces_(pieces) {}
    // Whether the kSecretPiece bytes from `at` on are marked (`at` read in order).
    bool piece_from(size_t at) {
        if (!pieces_[at]) return false;
        if (run_end_ <= at)
            for (run_end_ = at; run_end_ < view_.size() && pieces_[run_end_];) ++run_end_;
        return run_end_ >= at + kSecretPiece;
    }
    // Whether the kSecretPiece bytes before `end` are marked (`end` read in order).
    bool piece_before(size_t end) {
        if (end == 0 || !pieces_[end - 1]) return false;
        if (end == 1 || !pieces_[end - 2]) run_start_ = end - 1;
        return run_start_ + kSecretPiece <= end;
    }

private:
    const View& view_;
    const Bits& pieces_;
    size_t run_end_ = 0, run_start_ = 0;
};

// A secret split by what was printed between its parts (a log prefix, a line of the other
// output stream) leaves parts shorter than a piece beside the marked pieces: the rest of its
// start ending one of the kSplitSecretLines + 1 lines before a run that begins a word with
// the secret's piece after that start, the rest of its end starting a word on one of those
// after a run that ends a line with the piece before that end. Each byte is looked at a
// bounded number of times, however many secrets share a piece: the line starts behind are
// kept, the ends wanted are looked for as the view is read, the edges of one piece together
// (at most kSecretPiece - 1 lengths of a word looked up among them).
void mark_split_parts(const View& view, const MaskIndex& index, const Bits& pieces, Bits& parts) {
    PieceRuns runs(view, pieces);
    std::deque<size_t> line_starts;  // the nearest last
    std::vector<Wanted> wanted;
    for (size_t at = 0; at < view.size(); ++at) {
        if (at > 0 && view.starts_line(at)) {
            line_starts.push_back(at);
            if (line_starts.size() > kSplitSecretLines + 1) line_starts.pop_front();
            if (at >= kSecretPiece && runs.piece_before(at)) {
                const auto edges = edges_at(index.tails, std::string_view(view.bytes).substr(at - kSecretPiece, kSecretPiece));
                if (!edges.empty()) wanted.push_back({edges, {}, 0});
            }
        } else {
            (void)runs.piece_before(at);
        }
        std::erase_if(wanted, [&](Wanted& w) { return search_wanted(view, at, w, parts); });
        if (at + kSecretPiece > view.size() || !view.starts_word(at) || !runs.piece_from(at)) continue;
        const auto heads = edges_at(index.heads, std::string_view(view.bytes).substr(at, kSecretPiece));
        if (!heads.empty()) mark_heads(view, heads, line_starts, parts);
    }
}

// `text` with the bytes behind the view's marked bytes masked: each run of them on one line
// becomes one kSecretMask; line breaks and indentation between stay as they were.
std::string masked_through(std::string_view text, const Bits& pieces, const Bits& around) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0, i = 0;
    bool in_mask = false;
    walk_view(text, [&](const ViewByte& b) {
        if (b.from != copied) {  // a line break left out of the view
            out.append(text.substr(copied, b.from - copied));
            in_mask = false;
        }
        if (!pieces[i] && !around[i]) {
            out.append(text.substr(b.from, b.width));
            in_mask = false;
        } else if (!in_mask) {
            out.append(kSecretMask);
            in_mask = true;
        }
        copied = b.from + b.width;
        ++i;
    });
    out.append(text.substr(copied));
    return out;
}

// By key, then part; an edge that several secrets share (a common start or end) once.
std::vector<SplitEdge> sorted(std::vector<SplitEdge> edges) {
    const auto by_key_and_part = [](const SplitEdge& a, const SplitEdge& b) {
        return std::tie(a.key, a.part) < std::tie(b.key, b.part);
    };
    std::ranges::sort(edges, by_key_and_part);
    const auto same = [](const SplitEdge& a, const SplitEdge& b) { return a.key == b.key && a.part == b.part; };
    edges.erase(std::unique(edges.begin(), edges.end(), same), edges.end());
    return edges;
}

std::vector<SplitEdge> split_edges(const std::vector<Shape>& shapes, bool heads) {
    std::vector<SplitEdge> edges;
    for (const auto& shape : shapes) {
        if (shape.kind != ShapeKind::Plain) continue;
        const std::string_view text = shape.text;
        for (size_t cut = 1; cut < kSecretPiece && cut + kSecretPiece <= text.size(); ++cut) {
            if (heads) edges.push_back({std::string(text.substr(cut, kSecretPiece)), std::string(text.substr(0, cut))});
            else
                edges.push_back({std::string(text.substr(text.size() - cut - kSecretPiece, kSecretPiece)),
                                 std::string(text.substr(text.size() - cut))});
        }
    }
    return sorted(std::move(edges));
}


// The view's bytes behind a secret: those of its pieces, and those around them (Base64
// words, split parts).
struct Marks {
    Bits pieces, around;
};

// Nothing when nothing of a secret is in the text. The view is let go on return: the answer
// is written from the text.
std::optional<Marks> marks_of(std::string_view text, const MaskIndex& index) {
    const View view(text);
    Marks marks{Bits(view.size()), Bits(view.size())};
    mark_pieces(view, index.automaton, marks.pieces, marks.around);
    if (!marks.pieces.any()) return std::nullopt;
    mark_split_parts(view, index, marks.pieces, marks.around);
    return marks;
}

}  // namespace

bool holds_a_piece_worth_looking_for(std::string_view text) {
    for (size_t at = 0; at + kSecretPiece <= text.size(); ++at) {
        std::array<bool, 256> seen{};
        int distinct = 0;
        for (const unsigned char c : text.substr(at, kSecretPiece)) distinct += std::exchange(seen[c], true) ? 0 : 1;
        if (distinct >= kDistinctInPiece) return true;
    }
    return false;
}

MaskIndex::MaskIndex(const std::vector<Shape>& shapes)
    : automaton(shapes), heads(split_edges(shapes, true)), tails(split_edges(shapes, false)) {}

std::string mask_text(std::string_view text, const MaskIndex& index) {
    if (index.automaton.empty() || text.empty()) return std::string(text);
    const auto marks = marks_of(text, index);
    if (!marks) return std::string(text);
    return masked_through(text, marks->pieces, marks->around);
}

}  // namespace kestrun
