/*
 * Stateless text helpers that work on bytes: splitting, trimming spaces, replacing, and checking
 * for well-formed UTF-8.
 */
#include "StringProcessing.h"

std::vector<std::string> StringProcessing::Split(const std::string& text, const std::string& separator) const
{
    std::vector<std::string> pieces;
    // The separator is taken as a set of characters here: text that is empty or made of them alone
    // gives no pieces, not even empty ones.
    if (text.find_first_not_of(separator) == std::string::npos)
        return pieces;
    // The added separator ends the last piece like the others: "a,,b" split at "," is walked as
    // "a,,b," and gives "a", "" and "b".
    const std::string walked = text + separator;
    size_t start = 0;
    for (size_t found = walked.find(separator); found != std::string::npos; found = walked.find(separator, start)) {
        pieces.push_back(walked.substr(start, found - start));
        start = found + separator.size();
    }
    return pieces;
}

std::string StringProcessing::Trim(const std::string& text) const
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    // Tabs and line ends stay. For " ab " first is 1 and the last non-space is 2, so 2 characters
    // are kept.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string StringProcessing::Replace(std::string text, const std::string& from, const std::string& to) const
{
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again: "a" to "aa" turns "aba" into "aabaa".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool StringProcessing::IsUtf8(const std::string& text) const
{
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = byte + text.size();
    while (byte < end) {
        const unsigned char lead = *byte++;
        if (lead < 0x80)
            continue;
        // The sequence's length and the range of its second byte, which
        // rules out overlong forms, surrogates and code points over U+10FFFF.
        size_t follow = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length test must come first, as it keeps *byte inside the text: E2 82 at the end has
        // one byte left where two are needed and fails. E0 80 80 fails on its second byte, below
        // A0.
        if (static_cast<size_t>(end - byte) < follow || *byte < low || *byte > high)
            return false;
        for (size_t i = 1; i < follow; ++i) {
            if (byte[i] < 0x80 || byte[i] > 0xBF)
                return false;
        }
        byte += follow;
    }
    return true;
}
