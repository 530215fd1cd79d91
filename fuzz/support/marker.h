// Password markers: a secret planted in a fuzz input that no masked or error text may show.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The secret, and a control of the same length and kind of characters that differs from it at
// every position: what the rest of an input brings into a text by itself shows in the control's
// run too, so only what the secret itself leaks is reported.
inline constexpr std::string_view kMarker = "Qv7rKz2mWx9tJp4L";
inline constexpr std::string_view kControl = "Hb3nDs8yFc5gTk6N";

// Where a fuzz input asks for the marker (files and documents, where the target cannot place it).
inline constexpr std::string_view kPlaceholder = "<pw>";

// `input` with every placeholder replaced by `marker`.
std::string Plant(std::string_view input, std::string_view marker);

// True when some 4-byte piece of `marker` occurs in `text`.
bool ShowsPieceOf(std::string_view text, std::string_view marker);

// The texts that a run with the given secret shows (masked strings, error and log texts), in a
// fixed order; none when the run cannot say where the secret stands.
using TextsWith = std::function<std::vector<std::string>(std::string_view secret)>;

// Runs `texts` with the marker and with the control and stops the process, naming the text, when
// a text of the marker's run shows a piece of the marker that the same text of the control's run
// does not.
void CheckSecretHidden(const TextsWith& texts);

// Stops the process with `what` and the texts that show it, so that libFuzzer keeps the input.
[[noreturn]] void Fail(std::string_view what, const std::vector<std::string_view>& texts = {});

}  // namespace fuzz
