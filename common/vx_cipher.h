/* vx_cipher: the content cipher, a stream cipher of the RC4 family.
 *
 * Everything the statistics server receives enciphered, the web report record
 * and the secrets file go through it; enciphering and deciphering are the same
 * operation. It obscures content, it does not protect it: the key ships with
 * every camera (docs/cipher.md).
 *
 * The 21-byte key is assembled at run time: a 4-byte constant compiled into
 * the program, followed by 17 bytes read from the package's key file
 * "/usr/local/packages/viru/cipher.key" (one line of 34 hex digits). When that
 * file is missing or malformed a built-in default is used and one line says
 * so on the standard error stream.
 *
 * Thread safety: every function may be called from any thread. */
#pragma once

#include <cstddef>

enum {
    VX_CIPHER_KEY_LEN = 21,
    VX_CIPHER_CONST_LEN = 4,
    VX_CIPHER_STORED_LEN = 17,
};

/* Camera path of the key file. */
#define VX_CIPHER_KEY_FILE "/usr/local/packages/viru/cipher.key"

/* (Re-)reads the key file now. Returns 0 when the file supplied the key, 1
 * when the built-in default is in use. Start-up calls it once; without that
 * call the first use of the cipher reads the file. */
int vx_cipher_load_key(void);

/* Parses key-file text into the 17 stored bytes: the first line that is
 * neither empty nor a "#" comment must hold exactly 34 hex digits, blanks
 * around them allowed. Returns 0, or 1 when the text is malformed. */
int vx_cipher_parse_key(const char *text, size_t len, unsigned char stored[VX_CIPHER_STORED_LEN]);

/* The 21-byte key in use (4-byte constant, then the 17 stored bytes). */
void vx_cipher_key(unsigned char key[VX_CIPHER_KEY_LEN]);

/* The 21-byte key made of the 4-byte constant and the given stored bytes, for
 * a program that reads a key file of its own choosing (the statistics server
 * reads the same file the camera ships). Touches no state. */
void vx_cipher_key_from_stored(const unsigned char stored[VX_CIPHER_STORED_LEN], unsigned char key[VX_CIPHER_KEY_LEN]);

/* Enciphers in_len bytes of in into out with the key in use. Writes
 * min(in_len, out_cap) bytes and zeroes the rest of out's out_cap bytes;
 * returns the number written. in and out may be the same buffer (in place);
 * other overlaps are not allowed. */
size_t vx_cipher_apply(const unsigned char *in, size_t in_len, unsigned char *out, size_t out_cap);

/* As vx_cipher_apply with an explicit 21-byte key. */
size_t vx_cipher_apply_key(const unsigned char key[VX_CIPHER_KEY_LEN], const unsigned char *in, size_t in_len,
                           unsigned char *out, size_t out_cap);
