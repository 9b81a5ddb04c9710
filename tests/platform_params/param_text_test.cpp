/* Tests of the parameter line form: escaping, parsing and name rules. */
#include "platform/lib/param_text.h"

#include <gtest/gtest.h>

TEST(ParamText, EscapeRoundTripsAnyValue)
{
    // Each case pairs a raw value with its escaped form: only backslashes and control bytes are
    // escaped, while quotes, '=' and UTF-8 bytes pass unchanged.
    struct {
        std::string value, escaped;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"say \"hi\"", "say \"hi\""},
        {"a=b=c", "a=b=c"},
        {"back\\slash", "back\\\\slash"},
        {"trailing\\", "trailing\\\\"},
        {"two\nlines", "two\\nlines"},
        {"crlf\r\n", "crlf\\r\\n"},
        {"tab\there", "tab\\there"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
        {"K\xc3\xb6 \xe6\x9d\xb1 \xf0\x9f\x9a\xb6", "K\xc3\xb6 \xe6\x9d\xb1 \xf0\x9f\x9a\xb6"},
        {"\\n is not a line feed", "\\\\n is not a line feed"},
    };
    // Besides escape and unescape, each value must survive a full line formatted and parsed again;
    // e.g. a literal backslash-n is escaped to two backslashes and n, so it is never read back as
    // a line feed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(param_text_escape(c.value), c.escaped);
        std::string back;
        ASSERT_TRUE(param_text_unescape(c.escaped, &back));
        EXPECT_EQ(back, c.value);

        std::string line = param_text_format_line("root.viru.Counter0Name", c.value);
        // The only newline in a formatted line must be its last character.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per parameter";
        std::string name, value;
        ASSERT_EQ(param_text_parse_line(line, &name, &value), PARAM_TEXT_RECORD);
        EXPECT_EQ(name, "root.viru.Counter0Name");
        EXPECT_EQ(value, c.value);
    }
}

TEST(ParamText, ParseLine)
{
    // Each case gives a line, its expected kind and, for records only, the name and value it must
    // yield.
    struct {
        std::string line;
        int kind;
        const char *name, *value;
    } cases[] = {
        {"root.Time.SyncSource=\"NTP\"", PARAM_TEXT_RECORD, "root.Time.SyncSource", "NTP"},
        {"root.a.B=\"NTP\"\r\n", PARAM_TEXT_RECORD, "root.a.B", "NTP"},
        {"  root.a.B=\"x\"  ", PARAM_TEXT_RECORD, "root.a.B", "x"},
        {"root.a.B=\"\"", PARAM_TEXT_RECORD, "root.a.B", ""},
        {"root.a.B=\"a\"b\"", PARAM_TEXT_RECORD, "root.a.B", "a\"b"},
        {"root.a.B=\"\"\"", PARAM_TEXT_RECORD, "root.a.B", "\""},
        {"root.a.B=\"say \\\"hi\\\"\"", PARAM_TEXT_RECORD, "root.a.B", "say \"hi\""},
        {"root.a.B=\"x=y\"", PARAM_TEXT_RECORD, "root.a.B", "x=y"},
        {"", PARAM_TEXT_SKIP, "", ""},
        {"   \r\n", PARAM_TEXT_SKIP, "", ""},
        {"# root.a.B=\"x\"", PARAM_TEXT_SKIP, "", ""},
        {"root.a.B=x", PARAM_TEXT_MALFORMED, "", ""},
        {"root.a.B=\"x", PARAM_TEXT_MALFORMED, "", ""},
        {"root.a.B=\"", PARAM_TEXT_MALFORMED, "", ""},
        {"root.a.B", PARAM_TEXT_MALFORMED, "", ""},
        {"=\"x\"", PARAM_TEXT_MALFORMED, "", ""},
        {"root.a.B=\"bad \\q escape\"", PARAM_TEXT_MALFORMED, "", ""},
        {"root.a.B=\"short \\x4\"", PARAM_TEXT_MALFORMED, "", ""},
        {"root.a.B=\"nul \\x00\"", PARAM_TEXT_MALFORMED, "", ""},
        {std::string("root.a.B=\"raw nul \0 byte\"", 25), PARAM_TEXT_MALFORMED, "", ""},
        {"root.a.B=\"lone \\\"", PARAM_TEXT_MALFORMED, "", ""},
    };
    // A record's value is what lies between the quote after '=' and the final quote, so an inner
    // unescaped quote is kept, as in "a"b" giving a"b; escaped quotes are decoded too.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string name, value;
        ASSERT_EQ(param_text_parse_line(c.line, &name, &value), c.kind);
        // Name and value are compared for records only; skipped and malformed lines give no
        // fields.
        if (c.kind == PARAM_TEXT_RECORD) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(value, c.value);
        }
    }
}

// The limit is inclusive: exactly PARAM_TEXT_MAX_VALUE characters parse as a record, one more is
// malformed.
TEST(ParamText, ValueLengthLimit)
{
    std::string name, value;
    std::string at_limit(PARAM_TEXT_MAX_VALUE, 'v');
    EXPECT_EQ(param_text_parse_line(param_text_format_line("root.a.B", at_limit), &name, &value), PARAM_TEXT_RECORD);
    EXPECT_EQ(param_text_parse_line(param_text_format_line("root.a.B", at_limit + "v"), &name, &value),
              PARAM_TEXT_MALFORMED);
}

TEST(ParamText, ValidNames)
{
    // Valid names start with "root." and have non-empty dot-separated parts; underscore and hyphen
    // are allowed, while space, '=', quote and newline are refused.
    struct {
        const char *name;
        bool valid;
    } cases[] = {
        {"root.Brand.ProdNbr", true},
        {"root.viru.Counter0Roi", true},
        {"root.Image.I0.Appearance.Rotation", true},
        {"root.x", true},
        {"root.a_b-c.D", true},
        {"root", false},
        {"root.", false},
        {"root..x", false},
        {"root.x.", false},
        {"Counter0Roi", false},
        {"viru.Counter0Roi", false},
        {"root.a b", false},
        {"root.a=b", false},
        {"root.a\"b", false},
        {"root.a\nb", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(param_text_valid_name(c.name), c.valid) << c.name;
}
