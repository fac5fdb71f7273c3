#pragma once
// The masker's pass over one text against one snapshot of the registered secrets' shapes
// (see mask_secrets in shell/secrets.h for what is masked). Its time is in proportion to the
// text whatever the text holds, and it holds about one byte and a half per byte of the text
// besides the text and the answer.
#include <string>
#include <string_view>
#include <vector>

#include "shell/secret_automaton.h"

namespace kestrun {

// A secret cut where a piece of it begins or ends: the `key` of kSecretPiece bytes beside
// the shorter `part` (1 to kSecretPiece - 1 bytes) that a secret split over lines leaves
// on a line of its own.
struct SplitEdge {
    std::string key;
    std::string part;
};

// What a scan reads: never changed once built.
struct MaskIndex {
    explicit MaskIndex(const std::vector<Shape>& shapes);

    SecretAutomaton automaton;
    std::vector<SplitEdge> heads;  // key: the bytes after the start `part`; by key and part, each once
    std::vector<SplitEdge> tails;  // key: the bytes before the end `part`; by key and part, each once
};

// Whether `text` holds a piece of kSecretPiece bytes worth looking for: one of more than a
// run of one to three repeated bytes ("00000000", a padding of "="), which reads in
// ordinary text too often to mean a secret is there.
bool holds_a_piece_worth_looking_for(std::string_view text);

// `text` with every shape and piece of a secret in `index` masked.
std::string mask_text(std::string_view text, const MaskIndex& index);

}  // namespace kestrun
