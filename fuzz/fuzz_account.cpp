/* fuzz_account: the account CGI's query (QUERY_STRING of pwdgrp.cgi): field
 * splitting, percent decoding, the known and unique keys, the text rules and
 * the group list. The tool's own source is compiled in (its main renamed) so
 * the harness reaches its parser; accounts are never written. */
#define main pwdgrp_main
#include "platform/tools/pwdgrp.cpp"
#undef main

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string qs(reinterpret_cast<const char *>(data), size);
    if (qs.find('\0') != std::string::npos) /* an environment value holds no NUL */
        return 0;
    std::map<std::string, std::string> q;
    if (!parse_query(qs.c_str(), &q))
        return 0;
    for (const auto &[key, value] : q)
        if (value.size() > 128 || !valid_text(value, 128, key == "sgrp"))
            abort(); /* the parser let through what its rules refuse */
    std::string groups;
    if (q.count("sgrp") && parse_sgrp(q["sgrp"], &groups) && groups.rfind("users", 0) != 0)
        abort();
    if (q.count("user"))
        valid_user(q["user"]);
    return 0;
}
