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

template <class Int>
void narrowInto(Int* member, const char* text)
{
    // Keep the low bits, as a C cast from the wide reading does.
    *member = static_cast<Int>(static_cast<unsigned long long>(xmlInteger(text)));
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
            b.read(child);
            if (!b.repeated)
                break;  // the first element of a tag gives a single member
        }
    }
}

void XMLObject::mapText(const char* tag, TextReader reader)
{
    mapNode(tag, [reader = std::move(reader)](const pugi::xml_node& n) { reader(xmlText(n).c_str()); });
}

void XMLObject::mapNode(const char* tag, NodeReader reader)
{
    bindings_.push_back({tag, false, std::move(reader)});
}

void XMLObject::mapEach(const char* tag, NodeReader reader)
{
    bindings_.push_back({tag, true, std::move(reader)});
}

void XMLObject::MapMember(bool* m, const char* tag)
{
    mapText(tag, [m](const char* t) { *m = xmlBool(t); });
}
void XMLObject::MapMember(int8_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(uint8_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(int16_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(uint16_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(int32_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(uint32_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(int64_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(uint64_t* m, const char* tag)
{
    mapText(tag, [m](const char* t) { narrowInto(m, t); });
}
void XMLObject::MapMember(float* m, const char* tag)
{
    mapText(tag, [m](const char* t) { *m = static_cast<float>(xmlReal(t)); });
}
void XMLObject::MapMember(double* m, const char* tag)
{
    mapText(tag, [m](const char* t) { *m = xmlReal(t); });
}
void XMLObject::MapMember(std::string* m, const char* tag)
{
    mapText(tag, [m](const char* t) { *m = t; });
}

}  // namespace platform
