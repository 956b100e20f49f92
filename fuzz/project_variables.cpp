// TagStore.xml written from the input's records (kind, type, array size and
// a name, which may be cut by a comment or a CDATA section) and loaded as
// the runtime loads a project: every variable the file names must be there
// under its name (each element of an array under "name[i]"), with the data
// type the file gave it; the first record of a name wins.
#include "FuzzSupport.h"

#include "platform/Utf8.h"
#include "tagstore/TagStore.h"

#include <cstdlib>
#include <map>

static fuzz::Workspace workspace("projectvars");

namespace {

// The name's bytes that XML text can hold as they are (no whitespace or
// control characters, which a reader may fold), with markup escaped.
std::string escaped(const std::string& raw)
{
    std::string text;
    for (unsigned char c : raw) {
        if (c <= ' ' || c == 0x7f)
            continue;
        if (c == '<')
            text += "&lt;";
        else if (c == '&')
            text += "&amp;";
        else if (c == '>')
            text += "&gt;";
        else
            text += static_cast<char>(c);
    }
    return text;
}

// The same bytes as a name a file can hold: UTF-8 (an ill-formed sequence
// becomes U+FFFD) without U+FFFE and U+FFFF, which XML leaves out.
std::string plain(const std::string& raw)
{
    std::string text;
    for (unsigned char c : raw) {
        if (c > ' ' && c != 0x7f)
            text += static_cast<char>(c);
    }
    text = platform::validUtf8(text);
    for (const char* nonCharacter : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
        for (size_t at = text.find(nonCharacter); at != std::string::npos; at = text.find(nonCharacter, at))
            text.erase(at, 3);
    }
    return text;
}

// The name as element text: whole, or cut by a comment or a CDATA section.
std::string nameElement(const std::string& name, uint8_t cut)
{
    size_t at = name.empty() ? 0 : cut % (name.size() + 1);
    while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80)
        --at;  // a cut between two characters, each part UTF-8 of its own
    const std::string head = name.substr(0, at);
    const std::string tail = name.substr(at);
    switch (cut >> 6) {
    case 1:
        return escaped(head) + "<!-- note -->" + escaped(tail);
    case 2:
        if (tail.find("]]>") == std::string::npos)
            return escaped(head) + "<![CDATA[" + tail + "]]>";
        break;
    default:
        break;
    }
    return escaped(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ChunkReader input(data, size);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DataTable>";
    std::map<std::string, unsigned> expected;  // name -> type of its first record
    for (int records = 0; !input.empty() && records < 16; ++records) {
        const uint8_t kind = input.byte() % 2;
        const uint8_t type = input.byte();
        const uint8_t arraySize = input.byte() % 4;
        const uint8_t cut = input.byte();
        const std::string name = plain(input.next());
        xml += "<Data><Identifier>" + std::to_string(kind) + "</Identifier><NameId>" + nameElement(name, cut) +
               "</NameId><Type>" + std::to_string(type) + "</Type><Access>2</Access><Size>" +
               std::to_string(arraySize) + "</Size></Data>";
        if (arraySize == 1)
            expected.emplace(name, type);
        for (unsigned i = 0; arraySize > 1 && i < arraySize; ++i)
            expected.emplace(name + "[" + std::to_string(i) + "]", type);
    }
    xml += "</DataTable>\n";
    workspace.write("TagStore.xml", xml);
    workspace.write("ScaleTagStore.xml", "");
    workspace.write("BitwiseTagStore.xml", "");
    if (!initializeVariableByXML((workspace.path() + "/").c_str()))
        std::abort();
    std::vector<std::string> names;
    getVariableAllNames(names);
    if (names.size() != expected.size())
        std::abort();
    for (const auto& [name, type] : expected) {
        AbstractVariable* variable = getVariablePoint(name.c_str());
        if (variable == nullptr || variable->getDataType() != type)
            std::abort();
    }
    removeAllVariable();
    return 0;
}
