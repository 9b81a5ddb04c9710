/* Configuration archives: what a backup and a copy hold, a restore that
 * brings the old configuration back, and hostile uploads refused whole. */
#include "maintenance/backup.h"

#include "config/secrets.h"
#include "maintenance/run.h"
#include "platform/lib/camroot.h"
#include "support/param_root.h"
#include "tests/maintenance/maint_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

class Backup : public ParamRootTest
{
  protected:
    // Runs a page function and unpacks its body as a gzip tar archive, keeping the members' order.
    std::vector<std::pair<std::string, std::string>> page(const char *(*fn)(void *, const char *, size_t *),
                                                          const char *query = "")
    {
        size_t len = 0;
        const char *body = fn(nullptr, query, &len);
        return test_read_archive(std::string(body, len));
    }
    // Returns "<missing>" for an absent member, so a test can compare on absence with a plain
    // equality.
    static std::string member(const std::vector<std::pair<std::string, std::string>> &m, const std::string &name)
    {
        for (const auto &p : m)
            if (p.first == name)
                return p.second;
        return "<missing>";
    }
};

TEST_F(Backup, BackupAndCopyHoldWhatTheirReceiverMayHave)
{
    set("Counter.Name", "Checkout 3");
    set("Environment.SysPwd", "service-secret");
    set("WebReportUpload.Pass", "upload-secret");
    set("root.Time.POSIXTimeZone", "CET-1CEST");
    // The secrets are saved before any archive is built, and a nonzero return aborts the test.
    ASSERT_EQ(vx_secret_save(), 0);

    auto backup = page(backup_params_page);
    std::string text = member(backup, "parambackup.txt");
    // A dotted name is stored with the group index: Counter.Name appears as Counter0Name="Checkout
    // 3".
    EXPECT_NE(text.find("Counter0Name=\"Checkout 3\""), std::string::npos) << text;
    EXPECT_NE(text.find("root.Time."), std::string::npos);
    // The service password must be absent both by name and by value.
    EXPECT_EQ(text.find("0SysPwd"), std::string::npos);
    EXPECT_EQ(text.find("service-secret"), std::string::npos);
    EXPECT_EQ(member(backup, "params.meta"), "<missing>") << "passwords only when asked for";
    // The meta member appears only when the query asks for passwords.
    EXPECT_EQ(member(page(backup_params_page, "&passwords=1"), "params.meta").find("<missing>"), std::string::npos);

    auto copy = page(copy_params_page);
    text = member(copy, "parambackup.txt");
    // A copy drops the camera's own name fields, the Environment and Build groups and the time
    // settings, but keeps the counting regions.
    for (const char *gone : {"Counter0Name", "Counter0OccName", "Environment0", "Build0", "root.Time."})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_NE(text.find("Counter0Roi"), std::string::npos);
    EXPECT_EQ(member(copy, "params.meta"), "<missing>") << "a copy carries no password";
    for (const auto &m : copy)
        EXPECT_EQ(m.second.find("upload-secret"), std::string::npos) << m.first;
}

TEST_F(Backup, RestoreBringsBackTheOldConfigurationAndRestarts)
{
    set("Counter.Name", "Before");
    set("Httppost.Pass", "kept-pass");
    ASSERT_EQ(vx_secret_save(), 0);
    size_t len = 0;
    // Taken with passwords so that the restore can bring Httppost.Pass back.
    const char *body = backup_params_page(nullptr, "&passwords=1", &len);
    ASSERT_TRUE(maint_write_file(cam_path("/tmp/old.tar.gz"), std::string(body, len)));

    set("Counter.Name", "After");
    set("Httppost.Pass", "changed");
    // Pending change notices are cleared, so the count checked below comes from the restore alone.
    drain_param_changes();
    EXPECT_NE(std::string(backup_restore("/tmp/old.tar.gz")).find("Restarting services"), std::string::npos);
    EXPECT_STREQ(vx_param_get("Counter.Name"), "Before");
    EXPECT_STREQ(vx_param_get("Httppost.Pass"), "kept-pass");
    // Exactly one change notice comes from the whole restore.
    EXPECT_EQ(param_changed(), 1);
    struct stat st;
    // The restore must remove its working folder whether or not other steps printed anything.
    EXPECT_NE(stat(cam_path(BACKUP_DIR).c_str(), &st), 0) << "working folder left behind";
}

TEST_F(Backup, ACopyRestoredKeepsEveryPasswordOfTheTarget)
{
    set("Environment.SysPwd", "source-service");
    set("WebReportUpload.Pass", "source-upload");
    ASSERT_EQ(vx_secret_save(), 0);
    size_t len = 0;
    const char *body = copy_params_page(nullptr, "", &len);
    ASSERT_TRUE(maint_write_file(cam_path("/tmp/copy.tar.gz"), std::string(body, len)));

    set("Environment.SysPwd", "target-service");
    set("WebReportUpload.Pass", "target-upload");
    // The reply is ignored. Only the passwords that survive matter here.
    backup_restore("/tmp/copy.tar.gz");
    EXPECT_STREQ(vx_param_get("Environment.SysPwd"), "target-service");
    EXPECT_STREQ(vx_param_get("WebReportUpload.Pass"), "target-upload");
}

TEST_F(Backup, RestoreAppliesOnlyTheApplicationAndTimeGroupsAndMigratesOldSecrets)
{
    set("Counter.SlavePass", "");
    // One line for each case: an application value, a secret stored with a leading space, a time
    // value, a network value outside the restored groups, two unknown names and a line that is no
    // assignment.
    std::string text = "root.viru.Counter0Name=\"Restored\"\n"
                       "root.viru.Counter0SlavePass=\" slave-secret\"\n"
                       "root.Time.POSIXTimeZone=\"UTC0\"\n"
                       "root.Network.Routing.DefaultRouter=\"10.9.9.9\"\n"
                       "root.viru.Counter0Invented=\"1\"\n"
                       "root.Time.Invented=\"1\"\n"
                       "garbage line\n";
    std::string path = cam_path("/tmp/up.tar.gz");
    ASSERT_TRUE(test_write_archive(path, {{"parambackup.txt", text}}));
    // The router is read first to prove that the Network group is left alone.
    std::string router = vx_param_get("root.Network.Routing.DefaultRouter");
    backup_restore("/tmp/up.tar.gz");
    EXPECT_STREQ(vx_param_get("Counter.Name"), "Restored");
    EXPECT_STREQ(vx_param_get("root.Time.POSIXTimeZone"), "UTC0");
    EXPECT_EQ(vx_param_get("root.Network.Routing.DefaultRouter"), router);
    // The migrated secret comes back without the leading space it had in the archive.
    EXPECT_STREQ(vx_param_get("Counter.SlavePass"), "slave-secret");
    for (const char *invented : {"Counter.Invented", "root.Time.Invented"})
        EXPECT_STREQ(vx_param_get(invented), "") << "a restore creates no parameter";
    /* The migrated secret never lands in the camera's parameters. */
    std::string plain;
    maint_run({"confclient", "getgroup", "root.viru"}, {}, &plain, 10);
    EXPECT_EQ(plain.find("slave-secret"), std::string::npos);
}

TEST_F(Backup, HostileOrBrokenUploadsAreRefusedAndChangeNothing)
{
    set("Counter.Name", "Untouched");
    // Cleared so that the check of zero changes in each case looks only at that restore.
    drain_param_changes();
    const std::string ok_text = "root.viru.Counter0Name=\"Hacked\"\n";
    // One byte over the member size limit.
    const std::string big(BACKUP_MAX_MEMBER_SIZE + 1, '\0');
    struct Case {
        const char *what;
        std::vector<test_member> members;
        const char *reply;
    } cases[] = {
        {"absolute name", {{"/tmp/parambackup.txt", ok_text}}, "Failed to untar archive..."},
        {"dot-dot name", {{"../parambackup.txt", ok_text}}, "Failed to untar archive..."},
        {"name in a folder", {{"sub/parambackup.txt", ok_text}}, "Failed to untar archive..."},
        {"symbolic link", {{"parambackup.txt", "", AE_IFLNK, "/etc/passwd"}}, "Failed to untar archive..."},
        {"hard link",
         {{"a.txt", ok_text}, {"parambackup.txt", "", AE_IFREG, "", "/etc/passwd"}},
         "Failed to untar archive..."},
        {"device", {{"parambackup.txt", "", AE_IFCHR}}, "Failed to untar archive..."},
        {"folder", {{"params.txt", "", AE_IFDIR}}, "Failed to untar archive..."},
        {"size bomb", {{"parambackup.txt", big}}, "Failed to untar archive..."},
        {"too many members",
         {{"1", "x"}, {"2", "x"}, {"3", "x"}, {"4", "x"}, {"5", "x"}, {"6", "x"}, {"7", "x"}, {"8", "x"}, {"9", "x"}},
         "Failed to untar archive..."},
        {"no text file", {{"params.meta", "x"}}, "Invalid archive!"},
    };
    for (const Case &c : cases) {
        std::string path = cam_path("/tmp/up.tar.gz");
        // Every case overwrites the same upload path.
        ASSERT_TRUE(test_write_archive(path, c.members)) << c.what;
        EXPECT_STREQ(backup_restore("/tmp/up.tar.gz"), c.reply) << c.what;
        EXPECT_STREQ(vx_param_get("Counter.Name"), "Untouched") << c.what;
        EXPECT_EQ(param_changed(), 0) << c.what;
        struct stat st;
        // Passes when the file is missing or is not a symbolic link: no extracted link may be left
        // where the text file would go.
        EXPECT_NE(lstat((root_ + "/tmp/parambackup.txt").c_str(), &st) == 0 && S_ISLNK(st.st_mode), true);
    }
    /* Not an archive at all. */
    ASSERT_TRUE(maint_write_file(cam_path("/tmp/up.tar.gz"), std::string("\x1f\x8b garbage", 10)));
    EXPECT_STREQ(backup_restore("/tmp/up.tar.gz"), "Failed to untar archive...");
}

} // namespace
