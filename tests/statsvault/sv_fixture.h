/* sv_fixture: the storage test fixture shared by the statistics server's
 * tests: one fresh database per test, on SQLite or on this process's private
 * PostgreSQL server, chosen by the test parameter. */
#pragma once

#include "statsvault/sv_api.h"
#include "statsvault/sv_store.h"

#include <gtest/gtest.h>

#include <string>

/* A fresh database of the given kind ("sqlite" or "postgresql"): a new file,
 * or a new database on the private server. Fails the test when it cannot. */
std::string sv_fresh_db(const std::string &kind);

/* api on a fresh SQLite database, with this source tree's key, no log
 * lines, and one folder of the given name and password. */
void sv_fresh_api(sv_api *api, const std::string &folder, const std::string &password);

class SvStoreTest : public testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override;
    void TearDown() override;
    sv_store *st = nullptr;
    std::string location;
};

/* Both backends, named for the test names. */
#define SV_BOTH_BACKENDS(suite)                                                                                      \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, testing::Values("sqlite", "postgresql"),                               \
                             [](const testing::TestParamInfo<std::string> &i) { return i.param; })
