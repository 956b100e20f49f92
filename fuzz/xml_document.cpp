// Any bytes read as an XML document the way every project and configuration
// file is read (platform::loadXmlText). A document it accepts reads exactly
// as pugixml reads it with its default options (the same nodes, names and
// values, references expanded as pugixml expands them), and every name and
// value in it is UTF-8 that holds only characters XML allows; a document
// pugixml cannot parse is refused, and a refused one is left empty.
#include "platform/Utf8.h"
#include "platform/XMLObject.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool isXmlText(std::string_view text)
{
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return platform::isValidUtf8(text) && text.find("\xEF\xBF\xBE") == std::string_view::npos &&
           text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

bool same(const char* ours, const char* theirs)
{
    return std::strcmp(ours, theirs) == 0 && isXmlText(ours);
}

bool sameAttributes(const pugi::xml_node& ours, const pugi::xml_node& theirs)
{
    pugi::xml_attribute a = ours.first_attribute();
    pugi::xml_attribute b = theirs.first_attribute();
    for (; a && b; a = a.next_attribute(), b = b.next_attribute()) {
        if (!same(a.name(), b.name()) || !same(a.value(), b.value()))
            return false;
    }
    return !a && !b;
}

// Both trees walked side by side, depth first, without recursion.
bool sameTree(const pugi::xml_document& ours, const pugi::xml_document& theirs)
{
    pugi::xml_node x = ours.first_child();
    pugi::xml_node y = theirs.first_child();
    while (x || y) {
        if (!x || !y || x.type() != y.type() || !same(x.name(), y.name()) || !same(x.value(), y.value()) ||
            !sameAttributes(x, y))
            return false;
        pugi::xml_node nextX = x.first_child();
        pugi::xml_node nextY = y.first_child();
        for (; !nextX && !nextY && x; x = x.parent(), y = y.parent()) {
            nextX = x.next_sibling();
            nextY = y.next_sibling();
        }
        x = nextX;
        y = nextY;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    pugi::xml_document ours;
    bool accepted = true;
    try {
        platform::loadXmlText(ours, text);
    } catch (const platform::GException&) {
        accepted = false;
    }
    pugi::xml_document theirs;
    const bool parsed = static_cast<bool>(theirs.load_buffer(text.data(), text.size()));
    if (accepted ? !parsed || !sameTree(ours, theirs) : static_cast<bool>(ours.first_child()))
        std::abort();
    return 0;
}
