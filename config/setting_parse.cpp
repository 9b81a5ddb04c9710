/* setting_parse: the parsers of the structured settings and the validators
 * the settings table refuses a user's write with. */
#include "config/setting_parse.h"

#include "common/vx_text.h"
#include "config/schedule.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int parse_regions(const char *text, roi_region *rois)
{
    const char *p = text ? text : "";
    for (int r = 0; r < ROI_COUNT; r++) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        const char *c1 = vx_text_find(p, end, ',');
        const char *c2 = c1 ? vx_text_find(c1 + 1, end, ',') : nullptr;
        if (!c2 || (!semi && r < ROI_COUNT - 1))
            return -1;
        vx_text_copy_cut(rois[r].name, sizeof rois[r].name, p, c1);
        const char *c3 = vx_text_find(c2 + 1, end, ',');
        if (c3)
            vx_text_copy_cut(rois[r].cells, sizeof rois[r].cells, c3 + 1, end);
        else
            rois[r].cells[0] = 0;
        p = semi ? semi + 1 : end;
    }
    return 0;
}

/* A decimal integer filling the field [from, to) apart from blanks; false
 * when the field holds no number, more than one, or one beyond int. */
static bool field_number(const char *from, const char *to, int *out)
{
    std::string field(from, to);
    const char *s = field.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    while (isspace((unsigned char)*end))
        end++;
    if (*end)
        return false;
    *out = (int)v;
    return true;
}

int parse_limits(const char *text, int count, int values[ROI_COUNT][3], char (*labels)[LIMITS_LABEL_LEN])
{
    if (!text || !*text || count < 1 || count > 3)
        return -1;
    const char *p = text;
    for (int r = 0; r < ROI_COUNT; r++) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        if (!semi && r < ROI_COUNT - 1)
            return -1;
        const char *field = vx_text_find(p, end, ',');
        if (!field)
            return -1;
        if (labels)
            vx_text_copy_cut(labels[r], LIMITS_LABEL_LEN, p, field);
        for (int i = 0; i < count; i++) {
            if (!field || field >= end)
                return -1;
            const char *next = vx_text_find(field + 1, end, ',');
            if (!field_number(field + 1, next ? next : end, &values[r][i]))
                return -1;
            field = next;
        }
        p = semi ? semi + 1 : end;
    }
    return 0;
}

static bool blank(const char *from, const char *to)
{
    for (; from < to; from++)
        if (!isspace((unsigned char)*from))
            return false;
    return true;
}

int parse_trigger_next(const char **text, trigger_entry *t)
{
    const char *p = *text ? *text : "";
    while (*p) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        const char *next = semi ? semi + 1 : end;
        if (blank(p, end)) { /* "a,1,2;\n": the line end is no entry */
            p = next;
            continue;
        }
        *text = next;
        const char *c1 = vx_text_find(p, end, ',');
        if (!c1)
            return -1;
        vx_text_copy_cut(t->name, sizeof t->name, p, c1);
        t->name_len = (size_t)(c1 - p);
        const char *c2 = vx_text_find(c1 + 1, end, ',');
        const char *c3 = c2 ? vx_text_find(c2 + 1, end, ',') : nullptr;
        t->numbers_ok = c2 && field_number(c1 + 1, c2, &t->people) && field_number(c2 + 1, c3 ? c3 : end, &t->seconds);
        return 1;
    }
    *text = p;
    return 0;
}

bool parse_mask(const char *text, int *block, const char **list)
{
    if (!text || text[0] < '1' || text[0] > '5' || text[1] != ',')
        return false;
    for (const char *q = text + 2; *q; q++)
        if (!strchr("0123456789 \t,", *q))
            return false;
    *block = text[0] - '0';
    *list = text + 2;
    return true;
}

bool parse_time_of_day(const char *text, int *minutes)
{
    int h, m;
    if (!text || sscanf(text, "%d:%d", &h, &m) != 2)
        return false;
    long long v = (long long)h * 60 + m;
    *minutes = (int)(v < INT_MIN / 2 ? INT_MIN / 2 : v > INT_MAX / 2 ? INT_MAX / 2 : v);
    return true;
}

bool parse_url(const char *text)
{
    if (!text)
        return false;
    const char *host = nullptr;
    if (strncmp(text, "http://", 7) == 0)
        host = text + 7;
    else if (strncmp(text, "https://", 8) == 0)
        host = text + 8;
    if (!host)
        return false;
    size_t hlen = strcspn(host, ":/?#");
    if (hlen == 0)
        return false;
    for (size_t i = 0; i < hlen; i++)
        if (!isalnum((unsigned char)host[i]) && !strchr("-._[]", host[i]))
            return false;
    const char *rest = host + hlen;
    if (*rest == ':') {
        char *e = nullptr;
        errno = 0;
        long port = strtol(rest + 1, &e, 10);
        if (e == rest + 1 || errno == ERANGE || port < 1 || port > 65535 || (*e && *e != '/'))
            return false;
        rest = e;
    }
    for (; *rest; rest++)
        if ((unsigned char)*rest <= ' ' || *rest == 0x7f)
            return false;
    return true;
}

bool check_regions(const char *value)
{
    roi_region rois[ROI_COUNT];
    return !*value || strncmp(value, "empty", 5) == 0 || parse_regions(value, rois) == 0;
}

static bool check_limits(const char *value, int count)
{
    int values[ROI_COUNT][3];
    return !*value || parse_limits(value, count, values) == 0;
}

bool check_heat_limits(const char *value)
{
    return check_limits(value, 2);
}

bool check_people_limits(const char *value)
{
    return check_limits(value, 3);
}

bool check_triggers(const char *value)
{
    trigger_entry t;
    int rc;
    while ((rc = parse_trigger_next(&value, &t)) == 1)
        if (!t.numbers_ok || t.name_len == 0)
            return false;
    return rc == 0;
}

bool check_mask(const char *value)
{
    int block;
    const char *list;
    return !*value || parse_mask(value, &block, &list);
}

bool check_time_of_day(const char *value)
{
    int h, m;
    char tail;
    if (sscanf(value, "%d:%d%c", &h, &m, &tail) != 2)
        return false;
    return h >= 0 && m >= 0 && m < 60 && (h < 24 || (h == 24 && m == 0));
}

bool check_holidays(const char *value)
{
    if (!*value)
        return true;
    if (strlen(value) > HOLIDAYS_TEXT_MAX)
        return false;
    /* The reader's own rule: every entry a real date MM-DD-YYYY, ended by ";". */
    struct tm list[HOLIDAYS_MAX];
    int count = 0;
    return holidays_check_text(value, list, &count) == 0;
}

bool check_url(const char *value)
{
    return !*value || parse_url(value);
}

/* Names reach pages, exports and reports: no control bytes, and short
 * enough for every buffer that carries one. */
bool check_name(const char *value)
{
    size_t len = strlen(value);
    if (len == 0 || len > 99)
        return false;
    for (const char *p = value; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

bool check_aspect_ratio(const char *value)
{
    return strcmp(value, "4_3") == 0 || strcmp(value, "16_9") == 0 || strcmp(value, "undef") == 0;
}
