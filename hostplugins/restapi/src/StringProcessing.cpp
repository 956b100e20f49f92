#include "StringProcessing.h"

std::vector<std::string> StringProcessing::Split(const std::string& text, const std::string& separator) const
{
    std::vector<std::string> pieces;
    if (text.find_first_not_of(separator) == std::string::npos)
        return pieces;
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
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string StringProcessing::Replace(std::string text, const std::string& from, const std::string& to) const
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}
