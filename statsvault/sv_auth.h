/* sv_auth: folder passwords.
 *
 * A folder's password is stored only as an Argon2id hash with its own random
 * salt (libsodium's crypto_pwhash_str: the text holds algorithm, costs, salt
 * and hash). Checking a password costs tens of milliseconds and megabytes of
 * memory on purpose, and every upload of every camera carries the password,
 * so each process remembers which (stored hash, password) pairs it has
 * already found to match, keyed by a keyed BLAKE2b digest of the pair, never
 * the password itself. The memory follows the stored hash: a changed
 * password changes the hash and the old pair is never asked for again, so
 * several processes serving one database stay correct without talking to
 * each other. */
#pragma once

#include <string>
#include <string_view>

/* Initialises libsodium; 0, or 1 when it cannot start. Call once at start. */
int sv_auth_init(void);

/* The stored text for a new password; empty on failure (out of memory). */
std::string sv_auth_hash(std::string_view password);

/* 1 when password matches the stored text, else 0. */
int sv_auth_verify(const std::string &stored, std::string_view password);

/* Forgets every remembered match (tests). */
void sv_auth_forget(void);
