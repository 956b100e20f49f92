#include "platform/XMLObject.h"

#include <pugixml.hpp>
#include <strings.h>

#include <cctype>
#include <cstdlib>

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

void XMLObject::FromXMLFile(const std::string& path)
{
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_file(path.c_str());
    if (r.status == pugi::status_file_not_found || r.status == pugi::status_io_error)
        throw GException("cannot read " + path);
    if (!r)
        throw GException(path + ": " + describe(r));
    pugi::xml_node root = doc.document_element();
    if (!root || !sameTag(root.name(), tag_))
        throw GException(path + ": root element is not <" + tag_ + ">");
    fromNode(root);
}

void XMLObject::FromXMLString(const std::string& text)
{
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size());
    if (!r)
        throw GException(describe(r));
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
