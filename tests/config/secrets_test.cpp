/* Tests of the secrets storage: the live table, explicit tables and the
 * secrets file, each in a fresh camera root. */
#include "config/secrets.h"

#include "common/vx_base64.h"
#include "common/vx_cipher.h"
#include "platform/lib/camroot.h"
#include "common/hashmap.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;

class Secrets : public testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        vx_cipher_load_key();
        file_ = cam_path(VX_SECRET_FILE);
    }
    void TearDown() override
    {
        vx_secret_free();
        fs::remove_all(fs::path(root_).parent_path());
    }
    /* Base64 text of the enciphered bytes, as the secrets file holds them. */
    static std::string encoded(const std::string &plain)
    {
        std::string enc(plain.size(), '\0');
        vx_cipher_apply((const unsigned char *)plain.data(), plain.size(), (unsigned char *)enc.data(), enc.size());
        char *text = nullptr;
        size_t len = 0;
        EXPECT_EQ(vx_base64_encode_alloc((const unsigned char *)enc.data(), enc.size(), &text, &len), VX_OK);
        std::string out(text ? text : "", len);
        free(text);
        return out;
    }
    void write_raw_file(const std::string &plain) const { write_file(encoded(plain)); }
    void write_file(const std::string &text) const
    {
        FILE *f = fopen(file_.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    /* The deciphered bytes of the secrets file. */
    std::string read_plain_file() const
    {
        std::string text = test_read_file(file_);
        std::string bin(text.size(), '\0');
        size_t len = 0;
        EXPECT_EQ(vx_base64_decode(text.data(), text.size(), (unsigned char *)bin.data(), bin.size(), &len), VX_OK);
        bin.resize(len);
        vx_cipher_apply((unsigned char *)bin.data(), len, (unsigned char *)bin.data(), len);
        return bin;
    }
    static std::string record(const std::string &name, const std::string &value)
    {
        std::string r(VX_SECRET_RECORD_LEN, '\0');
        r.replace(0, name.size(), name);
        r.replace(VX_SECRET_FIELD_LEN, value.size(), value);
        return r;
    }
    std::string root_, file_;
};

TEST_F(Secrets, FirstStartThenFileRoundTrip)
{
    EXPECT_EQ(vx_secret_init(), 1) << "no file yet";
    EXPECT_EQ(vx_secret_get("WebReportUpload.Pass"), nullptr);
    vx_secret_add_default_names();
    for (const char *name : vx_secret_names) {
        EXPECT_EQ(vx_secret_is_secret(name), 1) << name;
        EXPECT_STREQ(vx_secret_get(name), "") << name;
    }
    EXPECT_EQ(vx_secret_set("WebReportUpload.Pass", "s3cr\"et"), 0);
    EXPECT_EQ(vx_secret_set("Environment.SysPwd", "root-pw"), 0);
    EXPECT_EQ(vx_secret_save(), 0);

    std::string text = test_read_file(file_);
    EXPECT_EQ(text.size(), vx_base64_encoded_len(VX_SECRET_NAME_COUNT * VX_SECRET_RECORD_LEN));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::string plain = read_plain_file();
    size_t at = plain.find("WebReportUpload.Pass");
    ASSERT_EQ(at % VX_SECRET_RECORD_LEN, 0u);
    EXPECT_EQ(plain.substr(at + VX_SECRET_FIELD_LEN, 8), std::string("s3cr\"et\0", 8)) << "value at byte 128";
    EXPECT_FALSE(fs::exists(file_ + ".tmp"));

    vx_secret_free();
    EXPECT_EQ(vx_secret_get("Environment.SysPwd"), nullptr);
    EXPECT_EQ(vx_secret_init(), 0);
    EXPECT_STREQ(vx_secret_get("WebReportUpload.Pass"), "s3cr\"et");
    EXPECT_STREQ(vx_secret_get("Environment.SysPwd"), "root-pw");
    EXPECT_STREQ(vx_secret_get("Httppost.Pass"), "");
    EXPECT_EQ(vx_secret_is_secret("Counter.Name"), 0);
    EXPECT_STREQ(vx_secret_get_default("Counter.Name", "fallback"), "fallback");
    EXPECT_STREQ(vx_secret_get_default("Environment.SysPwd", "fallback"), "root-pw");
}

TEST_F(Secrets, ThreeRecordsGive1024Characters)
{
    ASSERT_EQ(vx_secret_init(), 1);
    for (const char *name : {"a", "b", "c"})
        ASSERT_EQ(vx_secret_set(name, "v"), 0);
    ASSERT_EQ(vx_secret_save(), 0);
    EXPECT_EQ(test_read_file(file_).size(), 1024u);
    std::string plain = read_plain_file();
    ASSERT_EQ(plain.size(), 768u);
    for (size_t off = 0; off < plain.size(); off += 256)
        EXPECT_EQ(plain.substr(off + 128, 128), record("", "v").substr(128)) << "zero-padded value field";
}

TEST_F(Secrets, RejectedFilesLoadNothing)
{
    const struct {
        const char *name;
        std::string text;
        const char *stdout_text;
    } cases[] = {
        {"decoded length 300", encoded(record("Counter.SlavePass", "x") + std::string(44, 'y')),
         "Wrong length of decoded content\n"},
        {"decoded length 255", encoded(record("Counter.SlavePass", "x").substr(1)),
         "Wrong length of decoded content\n"},
        {"not base64", "!!!!", ""},
        {"line break", encoded(record("Counter.SlavePass", "x")) + "\n", ""},
        {"empty file", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(vx_secret_init(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdout_text);
        EXPECT_EQ(vx_secret_get("Counter.SlavePass"), nullptr);
        vx_secret_free();
    }
}

TEST_F(Secrets, FieldsAreCutAt128Bytes)
{
    struct hashmap *t = vx_secret_table_new();
    ASSERT_NE(t, nullptr);
    std::string long_value(130, 'v'), name128(128, 'n');
    for (int i = 0; i < 130; i++)
        long_value[i] = (char)('a' + i % 26);
    EXPECT_EQ(vx_secret_table_set(t, "p", long_value.c_str()), 0);
    EXPECT_EQ(vx_secret_table_get(t, "p"), long_value.substr(0, 128));
    EXPECT_EQ(vx_secret_table_set(t, name128.c_str(), long_value.c_str()), 0);
    EXPECT_EQ(vx_secret_table_set(t, (name128 + "x").c_str(), "v"), 1) << "would be stored under a cut name";
    EXPECT_EQ(hashmap_size(t), 2u);

    /* 128-byte texts fill their fields without a terminator in the file. */
    ASSERT_EQ(vx_secret_table_save(t, VX_SECRET_FILE), 0);
    vx_secret_table_free(t);
    std::string plain = read_plain_file();
    size_t at = plain.find(name128);
    ASSERT_EQ(at % VX_SECRET_RECORD_LEN, 0u);
    EXPECT_EQ(plain.substr(at, VX_SECRET_RECORD_LEN).find('\0'), std::string::npos) << "full record without zero";

    t = vx_secret_table_new();
    ASSERT_EQ(vx_secret_table_load(t, VX_SECRET_FILE), 0);
    EXPECT_EQ(vx_secret_table_get(t, "p"), long_value.substr(0, 128));
    EXPECT_EQ(vx_secret_table_get(t, name128.c_str()), long_value.substr(0, 128));
    vx_secret_table_free(t);
}

TEST_F(Secrets, SetOfExistingNameKeepsOneRecord)
{
    struct hashmap *t = vx_secret_table_new();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vx_secret_table_set(t, "Httppost.Pass", "one"), 0);
    EXPECT_EQ(vx_secret_table_set(t, "Httppost.Pass", "two"), 0);
    EXPECT_EQ(hashmap_size(t), 1u);
    EXPECT_STREQ(vx_secret_table_get(t, "Httppost.Pass"), "two");

    /* Loading a file into a table that holds the name: the file's value wins. */
    write_raw_file(record("Httppost.Pass", "three") + record("other", "x"));
    EXPECT_EQ(vx_secret_table_load(t, VX_SECRET_FILE), 0);
    EXPECT_EQ(hashmap_size(t), 2u);
    EXPECT_STREQ(vx_secret_table_get(t, "Httppost.Pass"), "three");
    vx_secret_table_free(t);

    EXPECT_EQ(vx_secret_table_set(nullptr, "a", "b"), 1);
}

TEST_F(Secrets, AddDefaultKeepsExistingValue)
{
    vx_secret_init();
    EXPECT_EQ(vx_secret_add_default("Environment.SysPwd", "first"), 0);
    EXPECT_EQ(vx_secret_add_default("Environment.SysPwd", "second"), 1);
    vx_secret_add_default_names();
    EXPECT_STREQ(vx_secret_get("Environment.SysPwd"), "first");
}

TEST_F(Secrets, MergeOverwritesAndAdds)
{
    write_raw_file(record("WebReportUpload.Pass", "new") + record("Counter.SlavePass", "slave"));
    ASSERT_EQ(fs::copy_file(file_, cam_path("/tmp/params.meta")), true);
    fs::remove(file_);

    vx_secret_init();
    vx_secret_add_default_names();
    vx_secret_set("WebReportUpload.Pass", "old");
    vx_secret_set("Httppost.Pass", "kept");
    EXPECT_EQ(vx_secret_merge("/tmp/params.meta"), 0);
    EXPECT_STREQ(vx_secret_get("WebReportUpload.Pass"), "new");
    EXPECT_STREQ(vx_secret_get("Counter.SlavePass"), "slave");
    EXPECT_STREQ(vx_secret_get("Httppost.Pass"), "kept");

    EXPECT_EQ(vx_secret_merge("/tmp/missing.meta"), 1);
    EXPECT_STREQ(vx_secret_get("WebReportUpload.Pass"), "new");
}

TEST_F(Secrets, BackupCopyWithoutServicePassword)
{
    vx_secret_init();
    vx_secret_set("Environment.SysPwd", "root-pw");
    vx_secret_set("WebReportUpload.Pass", "upload");
    ASSERT_EQ(vx_secret_save(), 0);

    struct hashmap *copy = vx_secret_table_new();
    ASSERT_EQ(vx_secret_table_load(copy, VX_SECRET_FILE), 0);
    ASSERT_EQ(vx_secret_table_set(copy, "Environment.SysPwd", ""), 0);
    ASSERT_EQ(vx_secret_table_save(copy, "/tmp/params.meta"), 0);
    vx_secret_table_free(copy);

    copy = vx_secret_table_new();
    ASSERT_EQ(vx_secret_table_load(copy, "/tmp/params.meta"), 0);
    EXPECT_STREQ(vx_secret_table_get(copy, "Environment.SysPwd"), "");
    EXPECT_STREQ(vx_secret_table_get(copy, "WebReportUpload.Pass"), "upload");
    vx_secret_table_free(copy);
    EXPECT_STREQ(vx_secret_get("Environment.SysPwd"), "root-pw") << "the live table is untouched";
}

TEST_F(Secrets, FailedSaveKeepsTheOldFile)
{
    vx_secret_init();
    vx_secret_set("Environment.SysPwd", "one");
    ASSERT_EQ(vx_secret_save(), 0);
    std::string before = test_read_file(file_);

    fs::create_directory(file_ + ".tmp"); /* the save cannot write aside */
    vx_secret_set("Environment.SysPwd", "two");
    EXPECT_EQ(vx_secret_save(), 1);
    EXPECT_EQ(test_read_file(file_), before);

    EXPECT_EQ(vx_secret_table_save(nullptr, VX_SECRET_FILE), 1);
    struct hashmap *t = vx_secret_table_new();
    EXPECT_EQ(vx_secret_table_save(t, "/no/such/dir/params.meta"), 1);
    vx_secret_table_free(t);
}

TEST_F(Secrets, ClearEmptiesEverySecretAndDeletesTheFile)
{
    vx_secret_init();
    vx_secret_add_default_names();
    vx_secret_set("Environment.SysPwd", "pw");
    vx_secret_set("Odd.Name", "x");
    ASSERT_EQ(vx_secret_save(), 0);
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    vx_secret_clear();
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(vx_secret_get("Odd.Name"), nullptr);
    for (const char *name : vx_secret_names)
        EXPECT_STREQ(vx_secret_get(name), "") << name;
    /* A password set right after the reset is kept and saved. */
    EXPECT_EQ(vx_secret_set("Environment.SysPwd", "new"), 0);
    EXPECT_EQ(vx_secret_save(), 0);
    vx_secret_free();
    EXPECT_EQ(vx_secret_init(), 0);
    EXPECT_STREQ(vx_secret_get("Environment.SysPwd"), "new");
    /* The fixed name list still tells a password from other parameters. */
    EXPECT_EQ(vx_secret_is_secret_name("Environment.SysPwd"), 1);
    EXPECT_EQ(vx_secret_is_secret_name("Environment.SysAccount"), 0);
    EXPECT_EQ(vx_secret_is_secret_name(nullptr), 0);
}

} // namespace
