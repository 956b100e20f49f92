// Declarative reading of XML configuration files into objects.
//
// A configuration record derives from XMLObject, names its element tag and
// maps each member to a child element in its constructor, after giving the
// member its default:
//
//   class MainConfig : public platform::XMLObject {
//   public:
//       MainConfig() : XMLObject("Config") { MapMember(&DriverExecute, "DriverExecute"); }
//       bool DriverExecute = true;
//   };
//
// Reading rules: child tags match without regard to letter case; an absent
// element keeps the member's default; an element's text is all of its text
// and CDATA sections (comments between them left out); booleans are true for "yes", "true"
// and "on" in any letter case and false for any other text; integers are
// read as decimal with optional leading blanks and sign, trailing characters
// ignored (no number reads as 0) and narrowed to the member's width by
// keeping the low bits; repeated elements fill a list in document order.
// FromXMLFile throws GException for a missing or malformed file and for a
// root element whose tag is not the object's. Files are read by
// loadXmlFile below, so a document XML calls not well-formed for its
// characters is refused too.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace pugi {
class xml_document;
class xml_node;
}

namespace platform {

class GException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class XMLObject {
public:
    explicit XMLObject(std::string tag);
    virtual ~XMLObject();
    XMLObject(const XMLObject&) = delete;
    XMLObject& operator=(const XMLObject&) = delete;

    const std::string& tag() const { return tag_; }

    // Reads the file whose root element is this object's tag.
    void FromXMLFile(const std::string& path);
    // Reads an in-memory document the same way (for tests and embedded text).
    void FromXMLString(const std::string& text);
    // Fills the mapped members from the children of `node`.
    void fromNode(const pugi::xml_node& node);

protected:
    void MapMember(bool* member, const char* tag);
    void MapMember(int8_t* member, const char* tag);
    void MapMember(uint8_t* member, const char* tag);
    void MapMember(int16_t* member, const char* tag);
    void MapMember(uint16_t* member, const char* tag);
    void MapMember(int32_t* member, const char* tag);
    void MapMember(uint32_t* member, const char* tag);
    void MapMember(int64_t* member, const char* tag);
    void MapMember(uint64_t* member, const char* tag);
    void MapMember(float* member, const char* tag);
    void MapMember(double* member, const char* tag);
    void MapMember(std::string* member, const char* tag);

    // One nested record: filled when the element is present.
    template <class T>
    void MapMember(T* member, const char* tag)
    {
        static_assert(std::is_base_of_v<XMLObject, T>, "nested members derive from XMLObject");
        bind(tag, member, &readNested<T>, false);
    }

    // Repeated records: one object per element, in document order.
    template <class T>
    void MapMember(std::vector<std::unique_ptr<T>>* list, const char* tag)
    {
        static_assert(std::is_base_of_v<XMLObject, T>, "list members derive from XMLObject");
        bind(tag, list, &readListItem<T>, true);
    }

private:
    // Fills the member at `member` from `element`.
    using Reader = void (*)(void* member, const pugi::xml_node& element);

    template <class T>
    static void readNested(void* member, const pugi::xml_node& element)
    {
        static_cast<T*>(member)->fromNode(element);
    }

    template <class T>
    static void readListItem(void* list, const pugi::xml_node& element)
    {
        auto item = std::make_unique<T>();
        item->fromNode(element);
        // An item is read once, by its list: its table goes, so a long list
        // does not keep one per item.
        static_cast<XMLObject&>(*item).forgetMembers();
        static_cast<std::vector<std::unique_ptr<T>>*>(list)->push_back(std::move(item));
    }

    void bind(const char* tag, void* member, Reader read, bool repeated);
    void forgetMembers();

    // One mapped member: where it is and how it is read.
    struct Binding {
        std::string tag;
        void* member;
        Reader read;
        bool repeated;
    };

    std::string tag_;
    std::vector<Binding> bindings_;
};

// Reads the XML file at `path` into `document` as every configuration file
// is read: pugixml's default options, with the characters checked as a
// conforming parser checks them. A document is refused when a character
// reference names a character XML does not allow (&#0;, a control character
// other than tab, line feed and carriage return, a surrogate, U+FFFE,
// U+FFFF, beyond U+10FFFF), or when a name, a text or an attribute value
// holds bytes that are not UTF-8 or such a character as it is (a document
// in ISO-8859-1, UTF-16 or UTF-32, as its declaration or byte order mark
// says, is checked once pugixml has converted it to UTF-8). Comments,
// processing instructions and the document type declaration are skipped,
// unchecked; in a CDATA section "&#0;" is plain text. Throws GException:
// "cannot read PATH" for a file that is not there or cannot be read, else
// "PATH: " and the reason with its offset; a refused document is left empty.
void loadXmlFile(pugi::xml_document& document, const std::string& path);
// The same for a document in memory; the message has no path.
void loadXmlText(pugi::xml_document& document, const std::string& text);

// Conversions the reader applies to element texts; exposed for code that
// reads the same kinds of text outside an XML file.
bool xmlBool(const char* text);
long long xmlInteger(const char* text);
double xmlReal(const char* text);
// The whole text of an element: its text and CDATA sections concatenated in
// document order (comments, processing instructions and child elements
// between them are left out).
std::string xmlText(const pugi::xml_node& element);

}  // namespace platform
