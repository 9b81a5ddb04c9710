/* fuzz_statsvault: the statistics server's requests as its HTTP layer hands
 * them over: a method or page chosen by the first byte, the body (plain or
 * "encrypted=true"), the Basic login, through the whole API on a SQLite
 * database of its own; a document that reads well is also stored, so names
 * and numbers of any kind reach the database. The read side logs in to the
 * harness's folder (its password check is remembered after the first);
 * camera methods name folders of their own, refused at once, because a
 * password check costs tens of milliseconds on purpose, so the documents
 * are stored into the folder directly. */
#include "statsvault/sv_api.h"
#include "statsvault/sv_auth.h"
#include "statsvault/sv_doc.h"
#include "statsvault/sv_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

sv_api g_api;
int64_t g_folder;
std::string g_dir, g_hash;
unsigned g_inputs;

/* A fixed server clock, so a run can be replayed. */
int64_t fixed_now(void)
{
    return 1709632800;
}

const struct {
    const char *method, *path, *query;
} k_targets[] = {
    {"POST", "/api/", "version.get"},
    {"POST", "/api/", "queue.getLastSavedDataTime"},
    {"POST", "/api/", "queue.add"},
    {"POST", "/api/", "camera.ping"},
    {"POST", "/push/", ""},
    {"GET", "/read/cameras", ""},
    {"GET", "/read/minutes", ""},
    {"GET", "/read/daily", ""},
};
const size_t k_target_count = sizeof k_targets / sizeof k_targets[0];

/* Closes the database and removes its files. */
void drop_store(void)
{
    sv_store_close(g_api.store);
    g_api.store = nullptr;
    for (const char *file : {"/sv.db", "/sv.db-wal", "/sv.db-shm"})
        unlink((g_dir + file).c_str());
}

void remove_dir(void)
{
    drop_store();
    rmdir(g_dir.c_str());
}

/* A fresh database with the harness's folder. Every camera a document
 * names stays in it, so it is made anew now and then: a listing of
 * thousands of cameras would slow every later read down. */
void fresh_store(void)
{
    drop_store();
    std::string why;
    sv_folder folder;
    if (sv_store_open(g_dir + "/sv.db", &g_api.store, &why) != SV_OK ||
        sv_store_folder_add(g_api.store, "the fuzzer's own", g_hash, &why) != SV_OK ||
        sv_store_folder_get(g_api.store, "the fuzzer's own", &folder, &why) != SV_OK) {
        fprintf(stderr, "fuzz: cannot make a database in %s: %s\n", g_dir.c_str(), why.c_str());
        exit(1);
    }
    g_folder = folder.id;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/fuzz-statsvault-XXXXXX";
    if (!mkdtemp(dir) || sv_auth_init() != 0) {
        fprintf(stderr, "fuzz: cannot make %s\n", dir);
        exit(1);
    }
    g_dir = dir;
    g_hash = sv_auth_hash("x");
    fresh_store();
    atexit(remove_dir);
    unsigned char stored[VX_CIPHER_STORED_LEN] = {};
    vx_cipher_key_from_stored(stored, g_api.key);
    g_api.now = fixed_now;
    g_api.quiet = true;
    return 0;
}

/* Input: a byte choosing the target (low bits) and "encrypted=true" (bit
 * 4), a line with the Authorization header or the read side's query, then
 * the body. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (++g_inputs % 4096 == 0)
        fresh_store();
    const auto &target = k_targets[data[0] % k_target_count];
    bool encrypted = data[0] & 0x10;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t eol = rest.find('\n');
    std::string line = eol == std::string::npos ? rest : rest.substr(0, eol);
    sv_request req;
    req.method = target.method;
    req.path = target.path;
    req.body = eol == std::string::npos ? "" : rest.substr(eol + 1);
    if (*target.query)
        req.args["method"] = target.query;
    if (encrypted)
        req.args["encrypted"] = "true";
    if (req.path.rfind("/read/", 0) == 0) {
        /* name=value pairs separated by "&", already decoded */
        for (size_t at = 0; at <= line.size();) {
            size_t end = line.find('&', at);
            std::string pair = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            size_t eq = pair.find('=');
            if (eq != std::string::npos)
                req.args[pair.substr(0, eq)] = pair.substr(eq + 1);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        req.authorization = "Basic dGhlIGZ1enplcidzIG93bjp4"; /* "the fuzzer's own:x" */
    } else {
        req.authorization = line;
    }
    sv_response resp;
    sv_api_handle(&g_api, req, &resp);
    /* What passes the reader is stored as a logged-in camera's would be. */
    sv_doc doc;
    std::string why;
    if (sv_doc_parse(req.body, SV_DOC_REPORT, fixed_now(), &doc, &why) == 0)
        sv_store_add(g_api.store, g_folder, doc, fixed_now(), &why);
    return 0;
}
