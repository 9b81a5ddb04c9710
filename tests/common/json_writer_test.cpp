/* Tests of the JSON writer: separators in both modes, nesting, escaping,
 * overflow and buffer ownership. */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Wraps a writer over a 512-byte buffer; options are assigned after json_init, and step,
// json_init's last argument, is 2, matching the two-space indentation expected below.
struct Writer {
    char buf[512];
    json_writer w;
    explicit Writer(unsigned options, int32_t step = 2)
    {
        EXPECT_EQ(json_init(&w, buf, sizeof buf, 0, step), 0);
        w.options = options;
    }
    // Takes json_length characters from start, so it does not depend on a terminator.
    std::string text() const { return std::string(w.start, json_length(&w)); }
};

TEST(JsonWriter, CompactObjectWithArray)
{
    Writer j(JSON_COMPACT);
    json_object_open(&j.w, nullptr);
    json_array_open(&j.w, "k");
    json_int(&j.w, nullptr, 1);
    json_int(&j.w, nullptr, 2);
    json_array_close(&j.w);
    json_object_close(&j.w);
    EXPECT_EQ(j.text(), "{\"k\":[1,2]}");
    EXPECT_FALSE(j.w.overflow);
}

TEST(JsonWriter, IndentedObjectWithArray)
{
    const struct {
        unsigned options;
        const char *text;
    } cases[] = {
        {0, "{\n  \"k\" : [\n     1, 2\n  ]\n}"},
        {JSON_TIGHT_KEYS, "{\n  \"k\": [\n     1, 2\n  ]\n}"},
    };
    // Without JSON_COMPACT a key is followed by " : ", or by ": " with JSON_TIGHT_KEYS, and array
    // elements share one line separated by ", ".
    for (const auto &c : cases) {
        Writer j(c.options);
        json_object_open(&j.w, nullptr);
        json_array_open(&j.w, "k");
        json_int(&j.w, nullptr, 1);
        json_int(&j.w, nullptr, 2);
        json_array_close(&j.w);
        json_object_close(&j.w);
        EXPECT_EQ(j.text(), c.text);
    }
}

TEST(JsonWriter, ValueTypesAndSeparators)
{
    // json_date writes these fields as 14 digits, year through second.
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    const struct {
        unsigned options;
        const char *text;
    } cases[] = {
        {JSON_COMPACT, "{\"i\":-7,\"u\":4294967295,\"f\":2.500000,\"d\":0.25,\"b\":true,\"n\":false,\"s\":\"x\",\"t\":"
                       "\"20240102030405\"}"},
        {JSON_COMPACT | JSON_RAW_STRINGS,
         "{\"i\":-7,\"u\":4294967295,\"f\":2.500000,\"d\":0.25,\"b\":true,\"n\":false,\"s\":x,\"t\":20240102030405}"},
        {0, "{\n  \"i\" : -7,\n  \"u\" : 4294967295,\n  \"f\" : 2.500000,\n  \"d\" : 0.25,\n  \"b\" : true,\n"
            "  \"n\" : false,\n  \"s\" : \"x\",\n  \"t\" : \"20240102030405\"\n}"},
    };
    // json_float prints six decimals while json_double prints 0.25 as is; JSON_RAW_STRINGS drops
    // quotes only around string and date values, and keys stay quoted.
    for (const auto &c : cases) {
        Writer j(c.options);
        json_object_open(&j.w, nullptr);
        json_int(&j.w, "i", -7);
        json_ulong(&j.w, "u", 4294967295u);
        json_float(&j.w, "f", 2.5f);
        json_double(&j.w, "d", 0.25);
        json_bool(&j.w, "b", true);
        json_bool(&j.w, "n", false);
        json_string(&j.w, "s", "x");
        json_date(&j.w, "t", &t);
        json_object_close(&j.w);
        EXPECT_EQ(j.text(), c.text);
    }
}

TEST(JsonWriter, NestingAndEmptyContainers)
{
    Writer j(JSON_COMPACT);
    json_object_open(&j.w, nullptr);
    json_array_open(&j.w, "empty");
    json_array_close(&j.w);
    json_array_open(&j.w, "rows");
    json_object_open(&j.w, nullptr);
    json_int(&j.w, "a", 1);
    json_object_close(&j.w);
    json_object_open(&j.w, nullptr);
    json_array_open(&j.w, "b");
    json_array_open(&j.w, nullptr);
    json_ulong(&j.w, nullptr, 100);
    json_int(&j.w, nullptr, 3);
    json_array_close(&j.w);
    json_array_close(&j.w);
    json_object_close(&j.w);
    json_array_close(&j.w);
    json_object_open(&j.w, "o");
    json_object_close(&j.w);
    json_string(&j.w, "last", "z");
    json_object_close(&j.w);
    EXPECT_EQ(j.text(), "{\"empty\":[],\"rows\":[{\"a\":1},{\"b\":[[100,3]]}],\"o\":{},\"last\":\"z\"}");

    Writer k(0);
    json_object_open(&k.w, nullptr);
    json_array_open(&k.w, "e");
    json_array_close(&k.w);
    json_int(&k.w, "n", 1);
    json_object_close(&k.w);
    // In indented mode an empty array still gets one line holding only indentation.
    EXPECT_EQ(k.text(), "{\n  \"e\" : [\n    \n  ],\n  \"n\" : 1\n}") << "comma after the empty array";
    // indent returns to 0 once every container is closed.
    EXPECT_EQ(k.w.indent, 0);
}

TEST(JsonWriter, Escaping)
{
    const struct {
        const char *in, *plain, *escaped;
    } cases[] = {
        {"a\"b", "\"a\"b\"", "\"a\\\"b\""},
        {"c:\\dir", "\"c:\\dir\"", "\"c:\\\\dir\""},
        {"l1\nl2\r\t", "\"l1\nl2\r\t\"", "\"l1\\nl2\\r\\t\""},
        {"\x01x\x1f", "\"\x01x\x1f\"", "\"\\u0001x\\u001f\""},
        {"caf\xc3\xa9 /", "\"caf\xc3\xa9 /\"", "\"caf\xc3\xa9 /\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Writer plain(JSON_COMPACT), escaped(JSON_COMPACT);
        json_string(&plain.w, nullptr, c.in); /* written unchanged, by contract */
        json_string_escaped(&escaped.w, nullptr, c.in);
        EXPECT_EQ(plain.text(), c.plain);
        EXPECT_EQ(escaped.text(), c.escaped);
    }
}

TEST(JsonWriter, OverflowIsStickyAndWritesNothingMore)
{
    const struct {
        uint32_t capacity;
        const char *written;
        bool overflow;
    } cases[] = {
        {9, "12345678", false}, /* 8 characters and the zero fit in 9 */
        {8, "", true},          /* exactly as long as the room left */
        {4, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        char buf[16];
        json_writer w;
        ASSERT_EQ(json_init(&w, buf, c.capacity, 0, 0), 0);
        json_raw(&w, "12345678");
        EXPECT_STREQ(buf, c.written);
        EXPECT_EQ(w.overflow, c.overflow);
    }

    /* A cut document ends where the space ran out: later, smaller texts
     * are not written into it either. */
    char buf[12];
    json_writer w;
    ASSERT_EQ(json_init(&w, buf, sizeof buf, 0, 0), 0);
    w.options = JSON_COMPACT;
    json_object_open(&w, nullptr);
    json_string(&w, "k", "long value");
    json_int(&w, "n", 1);
    json_object_close(&w);
    EXPECT_TRUE(w.overflow);
    // The brace, key and colon take 5 bytes, and the 12-character quoted value does not fit in the
    // 7 left; once overflow is set, the int and the closing brace are skipped even though they
    // would fit.
    EXPECT_STREQ(buf, "{\"k\":");
    EXPECT_EQ(json_length(&w), 5u);
}

TEST(JsonWriter, BufferOwnership)
{
    json_writer w;
    // A null buffer makes the writer allocate the capacity itself and mark it owned.
    ASSERT_EQ(json_init(&w, nullptr, 64, 0, 2), 0);
    EXPECT_TRUE(w.owned);
    w.options = JSON_COMPACT;
    json_int(&w, nullptr, 42);
    EXPECT_STREQ(w.start, "42");
    json_free(&w); /* the sanitizer reports a leak if this does not free */
    // json_free resets start and pos to null.
    EXPECT_EQ(w.start, nullptr);
    EXPECT_EQ(w.pos, nullptr);

    /* A caller's buffer is never freed (freeing a stack buffer would abort). */
    char buf[16];
    ASSERT_EQ(json_init(&w, buf, sizeof buf, 0, 2), 0);
    EXPECT_FALSE(w.owned);
    json_free(&w);
    EXPECT_EQ(w.start, nullptr);

    // A null buffer with capacity 0 fails with 1.
    EXPECT_EQ(json_init(&w, nullptr, 0, 0, 2), 1);
}

} // namespace
