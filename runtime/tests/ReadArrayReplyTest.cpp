// The ReadVariantArray reply laid out by hand must be the very bytes GLib
// gives for the same value built the plain way: GDBus serialises either to
// the wire, and clients see no difference.
#include "ZQ_IPC_Service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Row {
    std::string value;
    guint32 access, type, quality;
    guchar result;
};

// "(asauauauay)" of `rows`, built with GLib's own constructors.
GVariant* plainReply(const std::vector<Row>& rows)
{
    std::vector<const char*> values;
    std::vector<guint32> accesses, types, qualities;
    std::vector<guchar> results;
    for (const Row& row : rows) {
        values.push_back(row.value.c_str());
        accesses.push_back(row.access);
        types.push_back(row.type);
        qualities.push_back(row.quality);
        results.push_back(row.result);
    }
    auto column = [&](const GVariantType* type, const void* data, gsize size) {
        return g_variant_new_fixed_array(type, data, rows.size(), size);
    };
    return g_variant_ref_sink(g_variant_new(
        "(@as@au@au@au@ay)", g_variant_new_strv(values.data(), static_cast<gssize>(values.size())),
        column(G_VARIANT_TYPE_UINT32, accesses.data(), sizeof(guint32)),
        column(G_VARIANT_TYPE_UINT32, types.data(), sizeof(guint32)),
        column(G_VARIANT_TYPE_UINT32, qualities.data(), sizeof(guint32)),
        column(G_VARIANT_TYPE_BYTE, results.data(), sizeof(guchar))));
}

void expectSameBytes(const std::vector<Row>& rows)
{
    ReadArrayReply builder(rows.size());
    for (const Row& row : rows)
        builder.add(row.value, row.access, row.type, row.quality, row.result);
    GVariant* built = g_variant_ref_sink(builder.finish());
    GVariant* plain = plainReply(rows);
    ASSERT_TRUE(g_variant_is_of_type(built, G_VARIANT_TYPE("(asauauauay)")));
    const gsize size = g_variant_get_size(plain);
    ASSERT_EQ(g_variant_get_size(built), size);
    EXPECT_EQ(std::string(static_cast<const char*>(g_variant_get_data(built)), size),
              std::string(static_cast<const char*>(g_variant_get_data(plain)), size));
    // GLib, checking the same bytes for itself, finds them in normal form.
    GVariant* checked = g_variant_ref_sink(g_variant_new_from_data(
        G_VARIANT_TYPE("(asauauauay)"), g_variant_get_data(built), size, FALSE, nullptr, nullptr));
    EXPECT_TRUE(g_variant_is_normal_form(checked));
    EXPECT_TRUE(g_variant_equal(checked, plain));
    g_variant_unref(checked);
    g_variant_unref(plain);
    g_variant_unref(built);
}

}  // namespace

TEST(ReadArrayReply, SameBytesAsTheReplyBuiltThePlainWay)
{
    // Every data type's text, failed reads, empty and non-ASCII texts, the
    // extremes of each number column.
    const std::vector<Row> table = {
        {"0", 0, 0, 0, 0},
        {"1", 2, 1, 1, 1},
        {"-128", 2, 2, 1, 1},
        {"255", 2, 3, 1, 1},
        {"-32768", 2, 4, 1, 1},
        {"65535", 2, 5, 1, 1},
        {"-2147483648", 2, 6, 0, 1},
        {"4294967295", 2, 7, 2, 1},
        {"-9223372036854775808", 2, 8, 1, 1},
        {"18446744073709551615", 2, 9, 1, 1},
        {"1.5", 0, 10, 1, 1},
        {"0.1", 1, 11, 1, 1},
        {"", 2, 12, 1, 1},
        {"h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80", 2, 12, 1, 1},
        {"7", 2, 99, 1, 1},
        {"0", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF},
    };
    struct Case {
        const char* what;
        size_t rows;
        size_t textBytes;  // extra length of every text
        size_t first;      // the table's row to start from
    };
    // The framing offsets are one, two or four bytes wide by the size of
    // the reply and of its string array, which the cases below cross.
    const Case cases[] = {
        {"no rows", 0, 0, 0},
        {"one row", 1, 0, 0},
        {"one empty text", 1, 0, 12},
        {"the table", 16, 0, 0},
        {"just below 256 bytes", 9, 12, 0},
        {"just above 256 bytes", 9, 13, 0},
        {"two-byte offsets", 1000, 0, 0},
        {"four-byte offsets", 3000, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Row> rows;
        for (size_t i = 0; i < c.rows; ++i) {
            Row row = table[(c.first + i) % table.size()];
            row.value += std::string(c.textBytes, 'x');
            rows.push_back(row);
        }
        expectSameBytes(rows);
    }
}

// The array sizes around each change of offset width, row by row.
TEST(ReadArrayReply, SameBytesAtEveryOffsetWidthBoundary)
{
    for (size_t textBytes : {0, 1, 3, 200}) {
        std::vector<Row> rows;
        for (size_t count = 0; count < 300; ++count) {
            SCOPED_TRACE(testing::Message() << count << " rows of " << textBytes << " bytes");
            expectSameBytes(rows);
            rows.push_back({std::string(textBytes, 'a' + count % 26), guint32(count), 6, 1, guchar(count)});
        }
    }
}
