/* sv_fixture: fresh databases for the statistics server's tests. */
#include "statsvault/sv_fixture.h"

#include "statsvault/sv_pgtemp.h"
#include "support/testroot.h"

#include <libpq-fe.h>

std::string sv_fresh_db(const std::string &kind)
{
    static int serial;
    if (kind == "sqlite") {
        std::string dir = test_temp_dir();
        EXPECT_FALSE(dir.empty());
        return dir + "/statsvault.db";
    }
    std::string why, spec = sv_pg_spec(&why);
    EXPECT_FALSE(spec.empty()) << why;
    if (spec.empty())
        return "";
    std::string name = "sv" + std::to_string(++serial);
    PGconn *c = PQconnectdb(spec.c_str());
    PGresult *r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    size_t at = spec.find("/postgres?");
    return spec.substr(0, at) + "/" + name + spec.substr(at + 9);
}

void SvStoreTest::SetUp()
{
    spec = sv_fresh_db(GetParam());
    std::string why;
    ASSERT_EQ(sv_store_open(spec, &st, &why), SV_OK) << why;
}

void SvStoreTest::TearDown()
{
    sv_store_close(st);
}
