/* Tests of the Base64 encoder and decoder. */
#include "common/vx_base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Prefilling with 'x' means a missing terminator shows as a longer strlen instead of passing by
// chance on zeroed memory.
std::string encode(const std::string &in)
{
    std::vector<char> out(vx_base64_encoded_len(in.size()) + 1, 'x');
    size_t len = 0;
    EXPECT_EQ(vx_base64_encode((const unsigned char *)in.data(), in.size(), out.data(), out.size(), &len), VX_OK);
    EXPECT_EQ(len, strlen(out.data())) << "text is zero-terminated right after its end";
    return std::string(out.data(), len);
}

int decode(const std::string &text, std::string *out)
{
    // Decoded output is never longer than its text, and the extra byte gives even empty text a
    // real buffer.
    std::vector<unsigned char> buf(text.size() + 1);
    size_t len = 0;
    int rc = vx_base64_decode(text.data(), text.size(), buf.data(), buf.size(), &len);
    // len is used after a failure too; the rejection test needs it to be 0 so that out ends empty.
    out->assign((const char *)buf.data(), len);
    return rc;
}

// Each vector goes through the buffer encoder, the decoder and the allocating encoder, whose len
// must equal the text length without its terminator.
TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char *plain, *text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encode(c.plain), c.text);
        std::string back;
        EXPECT_EQ(decode(c.text, &back), VX_OK);
        EXPECT_EQ(back, c.plain);

        char *alloc = nullptr;
        size_t len = 99;
        ASSERT_EQ(vx_base64_encode_alloc((const unsigned char *)c.plain, strlen(c.plain), &alloc, &len), VX_OK);
        EXPECT_STREQ(alloc, c.text);
        EXPECT_EQ(len, strlen(c.text));
        free(alloc);
    }
}

// Lengths 0 to 300 cover every remainder modulo 3, mixing a prefix of all 256 byte values with
// bytes from a linear congruential step; each text must be a whole number of 4-character groups.
TEST(Base64, BinaryRoundTrips)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += (char)i;
    unsigned seed = 12345;
    for (size_t n = 0; n <= 300; n++) {
        std::string data = all.substr(0, n % 257);
        for (size_t i = 0; i < n / 2; i++) {
            seed = seed * 1103515245 + 12345;
            data += (char)(seed >> 16);
        }
        std::string text = encode(data), back;
        EXPECT_EQ(text.size() % 4, 0u);
        ASSERT_EQ(decode(text, &back), VX_OK) << n;
        ASSERT_EQ(back, data) << n;
    }
}

// Decoding accepts only whole 4-character groups of the standard alphabet, with at most two '='
// and only at the end of the last group.
TEST(Base64, BadInputIsRejected)
{
    const char *bad[] = {
        "Zg=",                 /* not a whole group */
        "Zg=a",                /* padding inside */
        "Z===",                /* three padding characters */
        "====",                /* padding only */
        "Zg==Zm8=",            /* padding before the end */
        "Zm9v\n",              /* line break */
        "Zm 9",                /* blank */
        "Zm9-",                /* URL-safe alphabet */
        "Zm9_",     "Zm\x80v", /* byte outside ASCII */
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        std::string out;
        EXPECT_EQ(decode(text, &out), VX_ILLEGAL_ARGUMENT);
        EXPECT_TRUE(out.empty());
        /* Bad input stays bad input even when the buffer is too small. */
        unsigned char one;
        size_t len = 7;
        // The input is judged before the output size, and len is reset to 0 on every failure.
        EXPECT_EQ(vx_base64_decode(text, strlen(text), &one, 0, &len), VX_ILLEGAL_ARGUMENT);
        EXPECT_EQ(len, 0u);
    }
}

// Null pointers are illegal arguments, except that null input of length 0 encodes to an empty
// zero-terminated text.
TEST(Base64, MissingPointers)
{
    char text[8];
    unsigned char bin[8];
    size_t len;
    EXPECT_EQ(vx_base64_encode(nullptr, 3, text, sizeof text, &len), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vx_base64_encode((const unsigned char *)"abc", 3, nullptr, 8, &len), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vx_base64_encode_alloc((const unsigned char *)"abc", 3, nullptr, &len), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vx_base64_decode(nullptr, 4, bin, sizeof bin, &len), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vx_base64_decode("Zm9v", 4, bin, sizeof bin, nullptr), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vx_base64_encode(nullptr, 0, text, sizeof text, &len), VX_OK);
    EXPECT_STREQ(text, "");
}

TEST(Base64, BufferSizes)
{
    const struct {
        const char *plain, *text;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        size_t plain_len = strlen(c.plain), text_len = strlen(c.text), len = 0;
        std::vector<char> out(text_len + 1);

        /* Encoding needs room for the terminating zero. */
        EXPECT_EQ(vx_base64_encode((const unsigned char *)c.plain, plain_len, out.data(), text_len + 1, &len), VX_OK);
        EXPECT_STREQ(out.data(), c.text);
        EXPECT_EQ(vx_base64_encode((const unsigned char *)c.plain, plain_len, out.data(), text_len, &len),
                  VX_OUT_OF_MEMORY);

        /* Decoding writes no terminator: the exact byte count fits. */
        std::vector<unsigned char> bin(plain_len + 1, 0xAA);
        EXPECT_EQ(vx_base64_decode(c.text, text_len, bin.data(), plain_len, &len), VX_OK);
        EXPECT_EQ(len, plain_len);
        EXPECT_EQ(memcmp(bin.data(), c.plain, plain_len), 0);
        EXPECT_EQ(bin[plain_len], 0xAA) << "nothing written past the result";
        // A buffer one byte short of the plain length fails with VX_OUT_OF_MEMORY instead of
        // giving a truncated result.
        EXPECT_EQ(vx_base64_decode(c.text, text_len, bin.data(), plain_len - 1, &len), VX_OUT_OF_MEMORY);
    }
}

} // namespace
