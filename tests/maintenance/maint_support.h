/* maint_support: archives built member by member for the restore tests,
 * including the hostile kinds (links, devices, escaping names, bombs). */
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <sys/sysmacros.h>
#include <vector>

struct test_member {
    std::string name;
    std::string data;
    unsigned type = AE_IFREG; /* AE_IFREG, AE_IFLNK, AE_IFCHR, AE_IFDIR, ... */
    std::string link;         /* symlink target */
    std::string hardlink;     /* hard link target */
    long long declared = -1;  /* size in the header; -1: the data's */
};

/* Writes a gzip-compressed tar archive to path; false on failure. */
inline bool test_write_archive(const std::string &path, const std::vector<test_member> &members)
{
    struct archive *a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const test_member &m : members) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0644);
        if (!m.link.empty())
            archive_entry_set_symlink(e, m.link.c_str());
        if (!m.hardlink.empty())
            archive_entry_set_hardlink(e, m.hardlink.c_str());
        if (m.type == AE_IFCHR)
            archive_entry_set_rdev(e, makedev(1, 3));
        long long size = m.type == AE_IFREG && m.hardlink.empty() ? (long long)m.data.size() : 0;
        archive_entry_set_size(e, m.declared >= 0 ? m.declared : size);
        ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
        if (ok && size > 0)
            ok = archive_write_data(a, m.data.data(), m.data.size()) == (la_ssize_t)m.data.size();
        archive_entry_free(e);
    }
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

/* The members of an archive: name -> content. */
inline std::vector<std::pair<std::string, std::string>> test_read_archive(const std::string &bytes)
{
    std::vector<std::pair<std::string, std::string>> out;
    struct archive *a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        struct archive_entry *e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string data((size_t)archive_entry_size(e), '\0');
            archive_read_data(a, data.data(), data.size());
            out.emplace_back(archive_entry_pathname(e), data);
        }
    }
    archive_read_free(a);
    return out;
}
