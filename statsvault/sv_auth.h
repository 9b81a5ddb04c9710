/* sv_auth: folder passwords and sign-ins.
 *
 * A folder's password is stored only as an Argon2id hash with its own random
 * salt (libsodium's crypto_pwhash_str: the text holds algorithm, costs, salt
 * and hash). Checking a password costs tens of milliseconds and megabytes of
 * memory on purpose, so a sign-in is guarded three ways:
 *
 * - Each process remembers the sign-ins it has already found right, per
 *   folder name, as a keyed BLAKE2b digest of (folder name, stored hash,
 *   password), never the password itself, compared in constant time. A
 *   password remembered for one folder never opens another, and a changed
 *   password changes the stored hash, so the old sign-in is never found
 *   again: several processes serving one database stay correct without
 *   talking to each other.
 * - Failed sign-ins are counted per client address and per folder name
 *   (leaky buckets); past the limit a sign-in that is not remembered is
 *   refused without hashing, so wrong passwords cannot keep the hashing
 *   cores busy. Cameras whose sign-in is remembered pass regardless.
 * - A folder that does not exist costs the same hashing as a wrong password
 *   (a decoy hash of the same costs is checked), so the time of a refusal
 *   does not tell folder names apart. */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/* Initialises libsodium and the decoy hash; 0, or 1 when it cannot start.
 * Call once at start. */
int sv_auth_init(void);

/* The stored text for a new password; empty on failure (out of memory). */
std::string sv_auth_hash(std::string_view password);

enum {
    SV_AUTH_OK = 0,
    SV_AUTH_WRONG = 1,     /* unknown folder or wrong password, alike */
    SV_AUTH_THROTTLED = 2, /* too many failures from this client or for this folder: not checked */
};

/* Signs in to a folder. stored is the folder's hash text, or null when no
 * folder of that name exists; client is the client's address ("" when
 * unknown); now is the server's clock in seconds. */
int sv_auth_sign_in(const std::string &folder, const std::string *stored, std::string_view password,
                    const std::string &client, int64_t now);

/* Failures a client address, or a folder name, may have in a burst, and the
 * seconds after which one failure is forgotten. */
struct sv_auth_limits {
    double client_burst = 10, client_every_s = 6;
    double folder_burst = 30, folder_every_s = 2;
};
void sv_auth_set_limits(const sv_auth_limits &limits);

/* Full password hashes computed so far (tests: the work of a refusal). */
unsigned long sv_auth_hash_runs(void);

/* Forgets remembered sign-ins and failure counts, and restores the default
 * limits (tests). */
void sv_auth_forget(void);
