// A GIO client of the D-Bus variable service for the tests: one private
// connection to the test's bus, and typed calls of the service's methods.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ipctest {

struct ReadReply {
    std::string value;
    unsigned access = 0;
    unsigned type = 0;
    unsigned quality = 0;
    unsigned result = 0;

    bool operator==(const ReadReply& o) const
    {
        return value == o.value && access == o.access && type == o.type && quality == o.quality &&
               result == o.result;
    }
};
std::ostream& operator<<(std::ostream& out, const ReadReply& r);

// A NULL-terminated string vector for "^as" arguments.
class StringList {
public:
    explicit StringList(const std::vector<std::string>& strings);
    const char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<const char*> pointers_;
};

void connectClient(const std::string& busAddress);
void disconnectClient();
bool serviceHasName();

// The reply (owned by the caller) or null with `error` set.
GVariant* call(const char* method, GVariant* parameters, GError** error);
// The D-Bus error name a call is answered with; empty when it succeeds.
std::string callError(const char* method, GVariant* parameters);

ReadReply readVariant(const std::string& name);
std::vector<ReadReply> readVariantArray(const std::vector<std::string>& names);
unsigned char writeVariant(const std::string& name, const std::string& value);
std::vector<unsigned char> writeVariantArray(const std::vector<std::string>& names,
                                             const std::vector<std::string>& values);
std::vector<std::string> getNames();

}  // namespace ipctest
