/* wr_record: the web report record (see wr_record.h). */
#include "reporting/wr_record.h"

#include "common/vx_base64.h"
#include "common/vx_cipher.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int failed(char **out, size_t *outlen, const char *why)
{
    // Every failure clears both outputs and returns 2, so the caller never receives a partial
    // buffer.
    fprintf(stderr, "create_wr_post: %s\n", why);
    *out = nullptr;
    *outlen = 0;
    return 2;
}

const char *or_empty(const char *text)
{
    return text ? text : "";
}

} // namespace

int create_wr_post(char **out, size_t *outlen, const char *text1, const char *text2, const char *text3,
                   const char *text4, const char *series, const int16_t *values, unsigned count,
                   const uint16_t *keys)
{
    // Example: texts "a", "b", "c", "d" with series "s", count 2, keys {5, 6}, values {-1, 7} give
    // "a##b##3##c##d##s##2##5##-1##6##7".
    std::string text = std::string(or_empty(text1)) + "##" + or_empty(text2) + "##3##" + or_empty(text3) + "##" +
                       or_empty(text4);
    if (series) {
        text += "##" + std::string(series) + "##" + std::to_string(count);
        // Building stops as soon as the text passes WR_RECORD_MAX, so a huge count is not spelled
        // out in full; the size check below then fails it. Null keys or values write 0.
        for (unsigned k = 0; k < count && text.size() <= WR_RECORD_MAX; k++) {
            char entry[32];
            snprintf(entry, sizeof entry, "##%u##%d", (unsigned)(keys ? keys[k] : 0), (int)(values ? values[k] : 0));
            text += entry;
        }
    }
    if (text.size() > WR_RECORD_MAX)
        return failed(out, outlen, "out of memory");
    std::vector<unsigned char> enciphered(text.size());
    // The enciphered text has the same length as the plain text, and that is what is
    // base64-encoded.
    vx_cipher_apply((const unsigned char *)text.data(), text.size(), enciphered.data(), enciphered.size());
    int rc = vx_base64_encode_alloc(enciphered.data(), enciphered.size(), out, outlen);
    if (rc == VX_OUT_OF_MEMORY)
        return failed(out, outlen, "out of memory");
    if (rc != VX_OK)
        return failed(out, outlen, "base64 encode failed");
    return 0;
}
