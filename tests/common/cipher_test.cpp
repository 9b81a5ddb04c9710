/* Tests of the content cipher and of its key file. */
#include "common/vx_cipher.h"

#include "platform/lib/camroot.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

/* The cipher written straight from its definition. */
Bytes reference_cipher(const unsigned char key[21], const Bytes &in, size_t cap)
{
    Bytes out(cap, 0); /* the output area is zeroed first */
    // The reference keeps S as a full 256-entry permutation; the key schedule walks i from 255
    // down to 0 with j starting at 255, adding S[i] and key byte i % 21 each step, so the 21 key
    // bytes repeat across the state.
    int S[256];
    for (int k = 0; k < 256; k++)
        S[k] = k;
    int j = 255;
    for (int i = 255; i >= 0; i--) {
        j = (j + S[i] + key[i % 21]) % 256;
        std::swap(S[i], S[j]);
    }
    j = 0;
    // Only min(input size, cap) bytes are enciphered: a 40-byte input with cap 10 gives 10
    // enciphered bytes, and the rest of the cap-sized vector stays zero.
    size_t len = in.size() < cap ? in.size() : cap;
    for (size_t n = 0; n < len; n++) {
        // The stream index is n + 1 modulo 256, so byte 255 uses i = 0 and byte 256 uses i = 1;
        // the lengths 255, 256 and 257 below exercise this wrap.
        int i = (int)((n + 1) % 256);
        j = (j + S[i]) % 256;
        std::swap(S[i], S[j]);
        // Each output byte is the input XORed with S[(S[i] + S[j]) % 256], read after the swap, so
        // running the same stream over the output restores the input.
        out[n] = in[n] ^ (unsigned char)S[(S[i] + S[j]) % 256];
    }
    return out;
}

// Reproducible pseudo-random bytes: each step updates seed with a linear congruential formula in
// wrapping unsigned arithmetic and keeps bits 16 to 23, so equal n and seed always give equal
// data.
Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (auto &c : b) {
        seed = seed * 1103515245 + 12345;
        c = (unsigned char)(seed >> 16);
    }
    return b;
}

// Writes each byte as two lower-case hex digits in order; h holds the two digits plus the
// terminator that snprintf adds.
std::string hex(const Bytes &b)
{
    std::string s;
    char h[3];
    for (unsigned char c : b) {
        snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}

/* The key schedule walks the state downwards from j = 255, so published RC4
 * test vectors do not apply; the reference above stands in for them. */
TEST(Cipher, MatchesReferenceForKeysAndLengths)
{
    // The three keys are all zero, all 0xff, and i * 37 + 11 truncated to a byte, for example byte
    // 7 is 270 mod 256 = 14.
    unsigned char zero_key[21] = {}, ff_key[21], mixed_key[21];
    memset(ff_key, 0xff, sizeof ff_key);
    for (int i = 0; i < 21; i++)
        mixed_key[i] = (unsigned char)(i * 37 + 11);
    const unsigned char *keys[] = {zero_key, ff_key, mixed_key};
    /* Lengths around the 256-byte wrap of the stream index. */
    const size_t lengths[] = {0, 1, 21, 255, 256, 257, 600};
    for (const unsigned char *key : keys) {
        for (size_t len : lengths) {
            // key[1] tells the keys apart in the trace: 0, 255, or 48 for the mixed key.
            SCOPED_TRACE(testing::Message() << "key " << (int)key[1] << " len " << len);
            // Each length seeds its own pattern, and out is as long as the input, so capacity
            // never truncates in this test.
            Bytes in = pattern(len, (unsigned)len), out(len);
            // The return value is the count of bytes written, here the whole length.
            EXPECT_EQ(vx_cipher_apply_key(key, in.data(), len, out.data(), len), len);
            EXPECT_EQ(out, reference_cipher(key, in, len));
        }
    }
}

TEST(Cipher, OutputLengthIsSmallerOfInputAndCapacity)
{
    // Key bytes run from 200 at index 0 down to 180 at index 20.
    unsigned char key[21];
    for (int i = 0; i < 21; i++)
        key[i] = (unsigned char)(200 - i);
    Bytes in = pattern(40, 7);
    // Capacities 0 and 10 truncate the 40-byte input, while 40 and 64 both yield 40 bytes.
    for (size_t cap : {size_t(0), size_t(10), size_t(40), size_t(64)}) {
        SCOPED_TRACE(cap);
        // The area is pre-filled with 0xAA, so matching the zero-tailed reference proves that
        // bytes past the returned length are cleared rather than left as they were.
        Bytes out(cap, 0xAA);
        EXPECT_EQ(vx_cipher_apply_key(key, in.data(), in.size(), out.data(), cap), std::min(cap, in.size()));
        EXPECT_EQ(out, reference_cipher(key, in, cap)) << "rest of the output area is zero";
    }
}

TEST(Cipher, DecipheringIsEncipheringAndInPlaceWorks)
{
    Bytes plain = pattern(300, 99), enc(300), dec(300);
    // vx_cipher_apply uses the currently loaded key, and the keystream depends only on that key,
    // so the same call also deciphers.
    vx_cipher_apply(plain.data(), plain.size(), enc.data(), enc.size());
    // This rules out an identity transform, which would pass the round trip trivially.
    EXPECT_NE(enc, plain);
    vx_cipher_apply(enc.data(), enc.size(), dec.data(), dec.size());
    EXPECT_EQ(dec, plain);

    Bytes inplace = plain;
    // Input and output are the same buffer here, and the result must equal the out-of-place
    // ciphertext.
    vx_cipher_apply(inplace.data(), inplace.size(), inplace.data(), inplace.size());
    EXPECT_EQ(inplace, enc);
}

// Each test gets a fresh root in which cam_path resolves the key file, and TearDown deletes the
// root's parent directory.
class CipherKeyFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        // test_make_root returns an empty string on failure, and ASSERT_FALSE stops the test
        // before that path is used.
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        // path_ is the file that vx_cipher_load_key reads, so write_key_file controls the next
        // load.
        path_ = cam_path(VX_CIPHER_KEY_FILE);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(std::filesystem::path(root_).parent_path());
        vx_cipher_load_key(); /* leave no test-specific key behind */
    }
    void write_key_file(const std::string &text)
    {
        // Binary mode keeps the text byte for byte, including newlines.
        FILE *f = fopen(path_.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Copies out the VX_CIPHER_KEY_LEN-byte key that the cipher is currently using.
    static Bytes key_in_use()
    {
        Bytes k(VX_CIPHER_KEY_LEN);
        vx_cipher_key(k.data());
        return k;
    }
    std::string root_, path_;
};

TEST_F(CipherKeyFile, KeyIsConstantThenStoredBytes)
{
    // The 34 hex digits are 17 stored bytes, and they must appear after 4 leading bytes of the
    // loaded key.
    write_key_file("00112233445566778899aabbccddeeff10\n");
    EXPECT_EQ(vx_cipher_load_key(), 0);
    Bytes key = key_in_use();
    EXPECT_EQ(hex(Bytes(key.begin() + 4, key.end())), "00112233445566778899aabbccddeeff10");

    /* The constant part does not come from the file. */
    write_key_file("ffffffffffffffffffffffffffffffffff\n");
    EXPECT_EQ(vx_cipher_load_key(), 0);
    Bytes other = key_in_use();
    EXPECT_EQ(Bytes(other.begin(), other.begin() + 4), Bytes(key.begin(), key.begin() + 4));
}

TEST_F(CipherKeyFile, ShippedFileEqualsBuiltInDefault)
{
    /* The laid-out package holds data/cipher.key. */
    EXPECT_EQ(vx_cipher_load_key(), 0);
    Bytes shipped = key_in_use();

    // With the file gone, loading returns 1 and warns on stderr, yet the key still equals the
    // shipped one, so the built-in default and the packaged file must hold the same bytes.
    std::filesystem::remove(path_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vx_cipher_load_key(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("using the built-in key"), std::string::npos) << err;
    EXPECT_EQ(key_in_use(), shipped);

    /* Pins the shipped key: secrets files and the server depend on it. */
    const char *text = "Vistrel";
    Bytes in(text, text + strlen(text)), out(in.size());
    vx_cipher_apply(in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(hex(out), "5d8e4b2eb086d5");
}

TEST_F(CipherKeyFile, MalformedFileFallsBackToDefault)
{
    // The fallback key is captured with no file present, and every malformed text below must
    // produce exactly that key.
    std::filesystem::remove(path_);
    vx_cipher_load_key();
    Bytes fallback = key_in_use();
    for (const char *text :
         {"", "3a9f\n", "zz9f12c47e05d861b24ce9308d17f65ba3\n", "3a9f12c47e05d861b24ce9308d17f65ba300\n"}) {
        SCOPED_TRACE(text);
        write_key_file(text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vx_cipher_load_key(), 1);
        // Stderr is captured only to keep the warnings out of the output; its text is not checked
        // here.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(key_in_use(), fallback);
    }
}

TEST(CipherKeyParse, Formats)
{
    // The accepted cases show the parser skipping comment and blank lines, trimming surrounding
    // blanks and CR, accepting upper-case digits, and ignoring text after the key line; it needs
    // exactly 34 hex digits with nothing inside them.
    const struct {
        const char *text;
        int rc;
    } cases[] = {
        {"0102030405060708090a0b0c0d0e0f1011", 0},
        {"# comment\n\n  0102030405060708090A0B0C0D0E0F1011  \r\n", 0},
        {"\t0102030405060708090a0b0c0d0e0f1011\nignored", 0},
        {"# only a comment\n", 1},
        {"0102030405060708090a0b0c0d0e0f10", 1},     /* 16 bytes */
        {"0102030405060708090a0b0c0d0e0f101112", 1}, /* 18 bytes */
        {"01020304050607 8090a0b0c0d0e0f1011", 1},   /* blank inside */
        {"0102030405060708090a0b0c0d0e0f10g1", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // stored starts zeroed and is checked only when parsing succeeds.
        unsigned char stored[VX_CIPHER_STORED_LEN] = {};
        EXPECT_EQ(vx_cipher_parse_key(c.text, strlen(c.text), stored), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(hex(Bytes(stored, stored + sizeof stored)), "0102030405060708090a0b0c0d0e0f1011");
        }
    }
}

} // namespace
