#include "platform/XMLObject.h"

#include "platform/Utf8.h"

#include <pugixml.hpp>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

namespace platform {

namespace {

bool sameTag(const char* a, const std::string& b)
{
    return strcasecmp(a, b.c_str()) == 0;
}

std::string describe(const pugi::xml_parse_result& r)
{
    return std::string(r.description()) + " at offset " + std::to_string(r.offset);
}

// pugixml's defaults, but with references left as written: pugixml expands
// every character reference, &#0; too (which cuts the text where it is read
// as a C string) and surrogates or numbers beyond Unicode (which give bytes
// that are not UTF-8). Each reference is checked, then expanded, below.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_escapes;

// The first code point that no reference can name; larger numbers saturate
// to it, where pugixml would wrap them around.
constexpr unsigned long kBeyondUnicode = 0x110000;

// XML's Char production.
bool isXmlChar(unsigned long c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c < kBeyondUnicode);
}

void appendUtf8(std::string& out, unsigned long c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(kLead[tail] | (c >> (6 * tail)));
    for (int shift = 6 * (tail - 1); shift >= 0; shift -= 6)
        out += static_cast<char>(0x80 | ((c >> shift) & 0x3F));
}

std::string codePoint(unsigned long c)
{
    if (c >= kBeyondUnicode)
        return "a number beyond Unicode";
    char text[16];
    std::snprintf(text, sizeof text, "U+%04lX", c);
    return text;
}

// Why a name or text cannot be taken, and the offset in it where the
// trouble starts; no reason for a good one.
struct Fault {
    std::string reason;
    size_t at = 0;
    explicit operator bool() const { return !reason.empty(); }
};

// A name or text as it stands in the document.
Fault rawFault(std::string_view text)
{
    bool ascii = true;
    for (size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 && !isXmlChar(c))
            return {"character " + codePoint(c) + ", which XML does not allow,", at};
        ascii = ascii && c < 0x80;
    }
    if (ascii)
        return {};
    // Beyond the control characters XML leaves out U+FFFE and U+FFFF, which
    // are well-formed UTF-8 (EF BF BE and EF BF BF); surrogates and numbers
    // beyond U+10FFFF are not UTF-8 at all.
    for (size_t at = text.find("\xEF\xBF"); at != std::string_view::npos && at + 2 < text.size();
         at = text.find("\xEF\xBF", at + 1)) {
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xBE || last == 0xBF)
            return {"character " + codePoint(0xFFC0 | (last & 0x3F)) + ", which XML does not allow,", at};
    }
    if (!isValidUtf8(text))
        return {"bytes that are not UTF-8", 0};
    return {};
}

// The five predefined entities, the only named references pugixml expands.
struct Entity {
    std::string_view name;  // between '&' and ';'
    char character;
};
constexpr Entity kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
        return (c | 0x20) - 'a' + 10;
    return -1;
}

// A reference as pugixml reads one: a predefined entity or a character
// reference (&#N; or &#xH;), `length` bytes long; 0 bytes for an '&' that
// starts none and stays as written.
struct Reference {
    size_t length = 0;
    unsigned long character = 0;
};

Reference referenceAt(std::string_view text)
{
    if (text.size() > 1 && text[1] == '#') {
        const bool hex = text.size() > 2 && text[2] == 'x';
        const size_t first = hex ? 3 : 2;
        size_t end = first;
        unsigned long value = 0;
        for (int digit; end < text.size() && (digit = digitValue(text[end], hex)) >= 0; ++end)
            value = std::min<unsigned long>(value * (hex ? 16 : 10) + digit, kBeyondUnicode);
        if (end > first && end < text.size() && text[end] == ';')
            return {end + 1, value};
        return {};
    }
    for (const Entity& e : kEntities) {
        if (text.substr(1, e.name.size()) == e.name && text.size() > e.name.size() + 1 && text[e.name.size() + 1] == ';')
            return {e.name.size() + 2, static_cast<unsigned char>(e.character)};
    }
    return {};
}

// `text` into `out` with its references expanded; a character reference
// that names no XML character is a fault.
Fault expand(std::string_view text, std::string& out)
{
    for (size_t at = 0; at < text.size();) {
        const size_t amp = text.find('&', at);
        out.append(text.substr(at, amp - at));
        if (amp == std::string_view::npos)
            break;
        const Reference reference = referenceAt(text.substr(amp));
        if (reference.length == 0) {
            out += '&';
            at = amp + 1;
        } else if (isXmlChar(reference.character)) {
            appendUtf8(out, reference.character);
            at = amp + reference.length;
        } else {
            return {"character reference to " + codePoint(reference.character) + ", which XML does not allow,", amp};
        }
    }
    return {};
}

// The message for `fault` in the name or text `what`, which is at `node`;
// `at` is the fault's offset from the node's offset in the document, when
// that is known.
std::string message(const Fault& fault, const std::string& what, const pugi::xml_node& node, size_t at)
{
    std::string text = fault.reason + " " + what;
    const ptrdiff_t offset = node.offset_debug();
    if (offset >= 0)
        text += " at offset " + std::to_string(static_cast<size_t>(offset) + at);
    return text;
}

// Checks a text or attribute value as written and stores it with its
// references expanded.
template <class Holder>
Fault checkValue(Holder holder)
{
    const std::string_view text = holder.value();
    if (Fault fault = rawFault(text))
        return fault;
    if (text.find('&') == std::string_view::npos)
        return {};
    std::string expanded;
    expanded.reserve(text.size());
    if (Fault fault = expand(text, expanded))
        return fault;
    if (!holder.set_value(expanded.data(), expanded.size()))
        throw std::bad_alloc();
    return {};
}

// Checks an element's name and its attributes, expanding the references of
// their values. An attribute's fault is placed at its element.
std::string checkElement(const pugi::xml_node& element)
{
    if (const Fault fault = rawFault(element.name()))
        return message(fault, "in an element name", element, fault.at);
    const auto ofElement = [&] { return std::string(" of the element <") + element.name() + ">"; };
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        if (const Fault fault = rawFault(a.name()))
            return message(fault, "in an attribute name" + ofElement(), element, 0);
        if (const Fault fault = checkValue(a))
            return message(fault, std::string("in attribute ") + a.name() + ofElement(), element, 0);
    }
    return {};
}

// Checks a text or CDATA section; only a text holds references.
std::string checkText(const pugi::xml_node& text)
{
    const Fault fault = text.type() == pugi::node_pcdata ? checkValue(text) : rawFault(text.value());
    if (!fault)
        return {};
    return message(fault, std::string("in the text of <") + text.parent().name() + ">", text, fault.at);
}

// Checks each node of a document read with kParseOptions and expands its
// references, up to the first fault.
class DocumentCheck : public pugi::xml_tree_walker {
public:
    bool for_each(pugi::xml_node& node) override
    {
        const pugi::xml_node_type type = node.type();
        if (type == pugi::node_element)
            fault = checkElement(node);
        else if (type == pugi::node_pcdata || type == pugi::node_cdata)
            fault = checkText(node);
        return fault.empty();
    }

    std::string fault;  // why the document is refused, if it is
};

std::string checkDocument(pugi::xml_document& document)
{
    DocumentCheck check;
    document.traverse(check);
    return check.fault;
}

// Refuses a document whose parse failed or whose check does; `where` starts
// each message ("PATH: " or nothing).
void accept(pugi::xml_document& document, const pugi::xml_parse_result& r, const std::string& where)
{
    std::string fault = r ? checkDocument(document) : describe(r);
    if (fault.empty())
        return;
    document.reset();
    throw GException(where + fault);
}

// The readers of the members that take an element's text.
template <class Int>
void readInteger(void* member, const pugi::xml_node& element)
{
    // Keep the low bits, as a C cast from the wide reading does.
    *static_cast<Int*>(member) = static_cast<Int>(static_cast<unsigned long long>(xmlInteger(xmlText(element).c_str())));
}

void readBool(void* member, const pugi::xml_node& element)
{
    *static_cast<bool*>(member) = xmlBool(xmlText(element).c_str());
}

void readFloat(void* member, const pugi::xml_node& element)
{
    *static_cast<float*>(member) = static_cast<float>(xmlReal(xmlText(element).c_str()));
}

void readDouble(void* member, const pugi::xml_node& element)
{
    *static_cast<double*>(member) = xmlReal(xmlText(element).c_str());
}

void readString(void* member, const pugi::xml_node& element)
{
    *static_cast<std::string*>(member) = xmlText(element);
}

}  // namespace

bool xmlBool(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    std::string word(text);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back())))
        word.pop_back();
    return strcasecmp(word.c_str(), "yes") == 0 || strcasecmp(word.c_str(), "true") == 0 ||
           strcasecmp(word.c_str(), "on") == 0;
}

long long xmlInteger(const char* text)
{
    // Out of range saturates; that is the widest reading any member takes.
    return std::strtoll(text, nullptr, 10);
}

double xmlReal(const char* text)
{
    return std::strtod(text, nullptr);
}

std::string xmlText(const pugi::xml_node& element)
{
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    }
    return text;
}

XMLObject::XMLObject(std::string tag) : tag_(std::move(tag)) {}

XMLObject::~XMLObject() = default;

void loadXmlFile(pugi::xml_document& document, const std::string& path)
{
    const pugi::xml_parse_result r = document.load_file(path.c_str(), kParseOptions);
    if (r.status == pugi::status_file_not_found || r.status == pugi::status_io_error)
        throw GException("cannot read " + path);
    accept(document, r, path + ": ");
}

void loadXmlText(pugi::xml_document& document, const std::string& text)
{
    accept(document, document.load_buffer(text.data(), text.size(), kParseOptions), "");
}

void XMLObject::FromXMLFile(const std::string& path)
{
    pugi::xml_document doc;
    loadXmlFile(doc, path);
    pugi::xml_node root = doc.document_element();
    if (!root || !sameTag(root.name(), tag_))
        throw GException(path + ": root element is not <" + tag_ + ">");
    fromNode(root);
}

void XMLObject::FromXMLString(const std::string& text)
{
    pugi::xml_document doc;
    loadXmlText(doc, text);
    pugi::xml_node root = doc.document_element();
    if (!root || !sameTag(root.name(), tag_))
        throw GException("root element is not <" + tag_ + ">");
    fromNode(root);
}

void XMLObject::fromNode(const pugi::xml_node& node)
{
    for (const Binding& b : bindings_) {
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element || !sameTag(child.name(), b.tag))
                continue;
            b.read(b.member, child);
            if (!b.repeated)
                break;  // the first element of a tag gives a single member
        }
    }
}

void XMLObject::bind(const char* tag, void* member, Reader read, bool repeated)
{
    bindings_.push_back({tag, member, read, repeated});
}

void XMLObject::forgetMembers()
{
    std::vector<Binding>().swap(bindings_);
}

void XMLObject::MapMember(bool* m, const char* tag)
{
    bind(tag, m, readBool, false);
}
void XMLObject::MapMember(int8_t* m, const char* tag)
{
    bind(tag, m, readInteger<int8_t>, false);
}
void XMLObject::MapMember(uint8_t* m, const char* tag)
{
    bind(tag, m, readInteger<uint8_t>, false);
}
void XMLObject::MapMember(int16_t* m, const char* tag)
{
    bind(tag, m, readInteger<int16_t>, false);
}
void XMLObject::MapMember(uint16_t* m, const char* tag)
{
    bind(tag, m, readInteger<uint16_t>, false);
}
void XMLObject::MapMember(int32_t* m, const char* tag)
{
    bind(tag, m, readInteger<int32_t>, false);
}
void XMLObject::MapMember(uint32_t* m, const char* tag)
{
    bind(tag, m, readInteger<uint32_t>, false);
}
void XMLObject::MapMember(int64_t* m, const char* tag)
{
    bind(tag, m, readInteger<int64_t>, false);
}
void XMLObject::MapMember(uint64_t* m, const char* tag)
{
    bind(tag, m, readInteger<uint64_t>, false);
}
void XMLObject::MapMember(float* m, const char* tag)
{
    bind(tag, m, readFloat, false);
}
void XMLObject::MapMember(double* m, const char* tag)
{
    bind(tag, m, readDouble, false);
}
void XMLObject::MapMember(std::string* m, const char* tag)
{
    bind(tag, m, readString, false);
}

}  // namespace platform
