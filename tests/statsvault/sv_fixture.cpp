/* sv_fixture: fresh databases for the statistics server's tests. */
#include "statsvault/sv_fixture.h"

#include "statsvault/sv_auth.h"
#include "statsvault/sv_client.h"
#include "statsvault/sv_pgtemp.h"
#include "support/testroot.h"

std::string sv_fresh_db(const std::string &kind)
{
    // The SQLite location is a file path in the test's temporary folder; any other kind gets a new
    // database on the private PostgreSQL server.
    if (kind == "sqlite") {
        std::string dir = test_temp_dir();
        EXPECT_FALSE(dir.empty());
        return dir + "/statsvault.db";
    }
    std::string why, location = sv_pg_new_database(&why);
    // On failure the test is marked failed and an empty location is returned.
    EXPECT_FALSE(location.empty()) << why;
    return location;
}

// Always SQLite, whatever the test parameter; a failed assertion returns early and leaves api
// partly set up.
void sv_fresh_api(sv_api *api, const std::string &folder, const std::string &password)
{
    std::string why;
    ASSERT_EQ(sv_store_open(sv_fresh_db("sqlite"), &api->store, &why), SV_OK) << why;
    svc_key(api->key);
    api->quiet = true;
    ASSERT_EQ(sv_store_folder_add(api->store, folder, sv_auth_hash(password), &why), SV_OK) << why;
}

void SvStoreTest::SetUp()
{
    // The test parameter chooses the backend for st.
    location = sv_fresh_db(GetParam());
    std::string why;
    ASSERT_EQ(sv_store_open(location, &st, &why), SV_OK) << why;
}

void SvStoreTest::TearDown()
{
    sv_store_close(st);
}
