/* Tests of the statistics server's escaping: UTF-8 checks, JSON strings, CSV
 * fields (spreadsheet formulas neutralised) and log texts. */
#include "statsvault/sv_text.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

namespace
{

TEST(SvText, Utf8ValidityAndCleaning)
{
    // Each case pairs an input with whether it is valid UTF-8 and the text sv_utf8_clean makes of
    // it; every rejected byte becomes its own U+FFFD (three bytes), so the two-byte overlong input
    // gives two replacements and the three-byte surrogate gives three.
    struct {
        std::string in;
        bool valid;
        std::string clean;
    } cases[] = {
        {"Kasse 3", true, "Kasse 3"},
        {"K\xc3\xa4sse \xe2\x82\xac \xf0\x9f\x98\x80", true, "K\xc3\xa4sse \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"caf\xe9", false, "caf\xef\xbf\xbd"},                      /* Latin-1 byte */
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},            /* overlong "/" */
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, /* surrogate */
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, /* above U+10FFFF */
        {"ab\xe2\x82", false, "ab\xef\xbf\xbd\xef\xbf\xbd"},        /* cut sequence */
        {"", true, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sv_utf8_valid(c.in), c.valid ? 1 : 0) << c.in;
        EXPECT_EQ(sv_utf8_clean(c.in), c.clean) << c.in;
        // Whatever the input, the cleaned text must itself pass the validity check.
        EXPECT_EQ(sv_utf8_valid(sv_utf8_clean(c.in)), 1);
    }
}

TEST(SvText, JsonStringsParseBackToTheCleanText)
{
    const std::string texts[] = {
        "plain", "quote \" backslash \\ slash /", "line\nbreak\ttab\rcr", std::string("nul-free \x01\x1f\x7f"),
        "<script>alert(1)</script> & co", "caf\xe9", "\xe2\x82\xac 5",
    };
    for (const std::string &t : texts) {
        std::string out;
        sv_json_string(&out, t);
        // The JSON output never holds a raw '<', even for the script-tag text.
        EXPECT_EQ(out.find('<'), std::string::npos);
        cJSON *j = cJSON_Parse(out.c_str());
        ASSERT_TRUE(cJSON_IsString(j)) << out;
        // Invalid bytes are replaced before escaping, so parsing the JSON gives back the cleaned
        // text rather than the raw input.
        EXPECT_EQ(std::string(j->valuestring), sv_utf8_clean(t));
        cJSON_Delete(j);
    }
}

// Every field is wrapped in quotes with inner quotes doubled; a leading '=', '+', '-', '@' or tab
// gets an apostrophe inside the quotes, while an '=' further in, as in "a=b", is left alone.
TEST(SvText, CsvFieldsAreQuotedAndFormulasNeutralised)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"Queue 1", "\"Queue 1\""},
        {"say \"hi\", twice", "\"say \"\"hi\"\", twice\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-2", "\"'-2\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"a=b", "\"a=b\""},
        {"two\nlines", "\"two\nlines\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) {
        std::string out;
        sv_csv_field(&out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(SvText, LogTextShowsOnlyPrintableAscii)
{
    EXPECT_EQ(sv_log_text("ok name"), "ok name");
    // Control bytes and the backslash become lowercase \xNN escapes, so the escape byte shows as
    // \x1b while the printable "[31m" after it stays.
    EXPECT_EQ(sv_log_text("a\nb\x1b[31m\\"), "a\\x0ab\\x1b[31m\\x5c");
    // The second argument keeps that many characters and marks the cut with "...".
    EXPECT_EQ(sv_log_text("abcdef", 3), "abc...");
}

} // namespace
